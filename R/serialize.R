#' Write nodes as XML
#'
#' `qel_write()` and the `as.character()` methods give one string of XML per
#' node: an element with everything inside it, a text node escaped as XML,
#' a comment or a processing instruction. A document is written whole (all
#' its top-level nodes). The result is compact (no indentation is added,
#' empty elements are written `<a/>`) and has no XML declaration; it is
#' UTF-8.
#'
#' Every string stands alone: an element taken from inside a document
#' carries the declarations of the namespaces it and its attributes use,
#' including those declared on its ancestors, so it parses again to the same
#' names.
#'
#' A node that cannot be written is an error of class
#' `qel_error_serialize`, whose fields `index` (the position of the node in
#' `x`) and `name` (the engine's status name) say which and why.
#'
#' @param x A document or node set.
#' @param ... Not used.
#' @return A character vector with one element per node (one for a
#'   document); `NA` for missing nodes.
#' @export
#' @examples
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' # The entry keeps the feed's default namespace
#' entry <- qel_find(atom, "entry")[[3]]
#' cat(qel_write(entry))
#'
#' doc <- qel_read("<a>x &lt; y<b/></a>")
#' as.character(doc)
#' as.character(qel_children(doc, elements = FALSE))
qel_write <- function(x) {
  if (inherits(x, "qel_document")) {
    return(write_nodes(x$ptr, 0L))
  }
  x <- as_nodeset(x)
  write_nodes(x$doc$ptr, x$nodes)
}

#' @rdname qel_write
#' @export
as.character.qel_nodeset <- function(x, ...) qel_write(x)

#' @rdname qel_write
#' @export
as.character.qel_document <- function(x, ...) qel_write(x)

# `positions` maps the nodes written back to their places in the caller's
# node set, so that an error names the node the user knows.
write_nodes <- function(ptr, nodes, positions = seq_along(nodes)) {
  res <- .Call(C_qel_serialize, ptr, nodes)
  check_serialized(res, positions)
}

check_serialized <- function(res, positions) {
  if (is.character(res)) return(res)
  index <- positions[[res$index]]
  why <- switch(res$name,
    QEL_ERR_INVALID_XML = paste(
      "it holds a comment or processing instruction that cannot be",
      "written as well-formed XML"),
    QEL_ERR_MEMORY = "the system ran out of memory",
    R_STRING_LIMIT = "its XML is longer than the 2^31 - 1 bytes an R string can hold",
    sprintf("the writer failed (%s)", res$name)
  )
  qel_abort(
    sprintf("Can't write node %d of `x` as XML: %s.", index, why),
    "qel_error_serialize", index = index, name = res$name
  )
}
