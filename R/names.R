#' Kinds and names of nodes
#'
#' Each function gives one string per node, so the result lines up with the
#' node set. A document stands for its root element.
#'
#' * `qel_kind()`: `"element"`, `"text"`, `"comment"`, `"pi"` (processing
#'   instruction) or `"document"` (the document node, which is the parent of
#'   the root element).
#' * `qel_name()`: the qualified name as written in the document, prefix
#'   included (`"media:thumbnail"`); the target of a processing instruction.
#' * `qel_local_name()`: the name without prefix (`"thumbnail"`).
#' * `qel_ns()`: the namespace URI of the element, whether it came from a
#'   prefix or from a default namespace declaration.
#' * `qel_prefix()`: the prefix as written, `NA` when there is none.
#'
#' Nodes that have no such name (text, comments, the document node) and
#' missing nodes give `NA`.
#'
#' @param x A document or node set.
#' @return A character vector with one element per node.
#' @seealso [qel_navigate] to select nodes by name.
#' @name qel_name
#' @examples
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' nodes <- qel_children(qel_find(atom, "entry")[[1]])
#' data.frame(
#'   kind = qel_kind(nodes),
#'   name = qel_name(nodes),
#'   local = qel_local_name(nodes),
#'   prefix = qel_prefix(nodes),
#'   ns = qel_ns(nodes)
#' )
NULL

#' @rdname qel_name
#' @export
qel_kind <- function(x) node_info(x, codes$info$kind)

#' @rdname qel_name
#' @export
qel_name <- function(x) node_info(x, codes$info$qname)

#' @rdname qel_name
#' @export
qel_local_name <- function(x) node_info(x, codes$info$local)

#' @rdname qel_name
#' @export
qel_ns <- function(x) node_info(x, codes$info$uri)

#' @rdname qel_name
#' @export
qel_prefix <- function(x) node_info(x, codes$info$prefix)

node_info <- function(x, what) {
  x <- as_nodeset(x)
  native(.Call(C_qel_node_info, x$doc$ptr, x$nodes, what))
}
