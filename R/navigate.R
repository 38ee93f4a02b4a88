#' Move around a document
#'
#' These verbs select nodes relative to other nodes. They take a document or
#' a node set and return a node set of the same document. A document stands
#' for its root element, except that `qel_find()` and `qel_find_first()`
#' search the whole document, so the root element itself can be found.
#'
#' * `qel_root()`: the root element of the document.
#' * `qel_children()`: the child elements of every node (or, with
#'   `elements = FALSE`, all children: text, comments and processing
#'   instructions too).
#' * `qel_find()`: every element below the nodes, at any depth.
#' * `qel_find_first()`: for each node, the first element below it in
#'   document order; a missing node where there is none.
#' * `qel_parent()`: the parent of each node.
#'
#' `qel_children()` and `qel_find()` return each selected node once, in
#' document order, like a set. `qel_find_first()` and `qel_parent()` return
#' exactly one node per input node, so their results line up with the input.
#'
#' @section Names and namespaces:
#' `name` is compared with the local name of an element, the part after any
#' prefix, and by default the namespace is not looked at: `"entry"` finds
#' `<entry>` in an Atom feed's default namespace as well as `<atom:entry>`
#' and a plain `<entry>`. To pin the namespace, give its URI in `ns`; use
#' `ns = NA` (or `""`) for elements in no namespace. Prefixes are never
#' compared, since they are only the document's shorthand for a URI.
#'
#' @param x A document or node set.
#' @param name `NULL` for any element, or a local name such as `"entry"`
#'   (without prefix).
#' @param ns `NULL` for any namespace, a namespace URI, or `NA` for no
#'   namespace.
#' @param elements `TRUE` for child elements only; `FALSE` for all child
#'   nodes, in which case `name` and `ns` must be `NULL`.
#' @return A node set.
#' These verbs select by name alone and are the fast paths for it; to
#' select by attributes, texts, positions or relations between nodes use
#' [qel_xpath()].
#'
#' @seealso [qel_xpath()] for selecting with XPath expressions;
#'   [qel_name()] and friends for the names of nodes, [qel_text()],
#'   [qel_attr()], [qel_records()].
#' @name qel_navigate
#' @examples
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' qel_root(atom)
#'
#' # The feed's default namespace does not get in the way
#' entries <- qel_find(atom, "entry")
#' entries
#' qel_find_first(entries, "summary")
#' qel_children(entries[[1]])
#'
#' # Pin the namespace when names clash
#' qel_find(atom, "div", ns = "http://www.w3.org/1999/xhtml")
#'
#' qel_parent(qel_find(atom, "em"))
NULL

#' @rdname qel_navigate
#' @export
qel_root <- function(x) {
  doc <- as_nodeset(x)$doc
  new_nodeset(doc, native(.Call(C_qel_root, doc$ptr)))
}

#' @rdname qel_navigate
#' @export
qel_children <- function(x, name = NULL, ns = NULL, elements = TRUE) {
  x <- as_nodeset(x)
  name <- check_name(name)
  ns <- check_ns(ns)
  if (!isTRUE(elements) && !isFALSE(elements)) {
    abort_argument("elements", "`elements` must be TRUE or FALSE.")
  }
  if (elements) {
    nodes <- native(.Call(C_qel_select, x$doc$ptr, x$nodes,
                        codes$axis$child_elements, name, ns))
  } else {
    if (!is.null(name) || !is.null(ns)) {
      abort_argument("elements", paste(
        "`name` and `ns` select elements; they can't be used with",
        "`elements = FALSE`."))
    }
    nodes <- native(.Call(C_qel_select, x$doc$ptr, x$nodes,
                        codes$axis$children, NULL, NULL))
  }
  new_nodeset(x$doc, as_set(nodes, length(x$nodes)))
}

#' @rdname qel_navigate
#' @export
qel_find <- function(x, name = NULL, ns = NULL) {
  x <- as_nodeset(x, whole = TRUE)
  nodes <- native(.Call(C_qel_select, x$doc$ptr, x$nodes,
                        codes$axis$descendants,
                        check_name(name), check_ns(ns)))
  new_nodeset(x$doc, as_set(nodes, length(x$nodes)))
}

#' @rdname qel_navigate
#' @export
qel_find_first <- function(x, name = NULL, ns = NULL) {
  x <- as_nodeset(x, whole = TRUE)
  nodes <- native(.Call(C_qel_select, x$doc$ptr, x$nodes,
                        codes$axis$first_descendant,
                        check_name(name), check_ns(ns)))
  new_nodeset(x$doc, nodes)
}

#' @rdname qel_navigate
#' @export
qel_parent <- function(x) {
  x <- as_nodeset(x)
  new_nodeset(x$doc, native(.Call(C_qel_parent, x$doc$ptr, x$nodes)))
}

# Selections from several start nodes may overlap or come out of document
# order; a set is returned once per node, in document order (node numbers
# ascend in document order).
as_set <- function(nodes, n_start) {
  if (n_start > 1L) sort(unique(nodes)) else nodes
}

check_name <- function(name, arg = "name") {
  if (is.null(name)) return(NULL)
  if (!is.character(name) || length(name) != 1 || is.na(name) ||
      !nzchar(name)) {
    abort_argument(arg, sprintf(
      "`%s` must be NULL or a single local name, such as \"entry\"; not %s.",
      arg, describe_value(name)))
  }
  if (grepl(":", name, fixed = TRUE)) {
    local <- sub("^[^:]*:", "", name)
    abort_argument(arg, sprintf(paste0(
      "`%s` must be a local name without prefix: use `%s = %s`, and ",
      "give the namespace URI in `ns` if the namespace matters."),
      arg, arg, excerpt(local)))
  }
  enc2utf8(name)
}

check_ns <- function(ns, arg = "ns") {
  if (is.null(ns)) return(NULL)
  if (length(ns) == 1 && is.na(ns)) return(NA_character_)
  if (!is.character(ns) || length(ns) != 1) {
    abort_argument(arg, sprintf(paste(
      "`%s` must be NULL (any namespace), a namespace URI, or NA (no",
      "namespace); not %s."), arg, describe_value(ns)))
  }
  enc2utf8(ns)
}
