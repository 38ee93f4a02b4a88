#' Text of nodes
#'
#' `qel_text()` gives one string per node: for an element, the text it
#' contains (by default also the text of the elements inside it, in document
#' order); for a text node, its text; for a comment, its content. Comments
#' and processing instructions inside an element add nothing. Entity and
#' character references are already replaced, so `&amp;` reads `&`.
#'
#' @param x A document or node set. A document stands for its root element.
#' @param recursive `TRUE` to include the text of all descendants; `FALSE`
#'   for the element's own text children only.
#' @param trim `TRUE` to remove white space at both ends of each string.
#' @return A character vector with one element per node, in UTF-8; `NA` for
#'   missing nodes.
#' @seealso [qel_records()] to gather the texts of child elements into a
#'   data frame.
#' @export
#' @examples
#' doc <- qel_read("<p>Tea <b>with</b> milk<!-- or lemon --></p>")
#' qel_text(doc)
#' qel_text(doc, recursive = FALSE)
#'
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' qel_text(qel_find(atom, "title"))
#' qel_text(qel_find_first(qel_find(atom, "entry"), "summary"), trim = TRUE)
qel_text <- function(x, recursive = TRUE, trim = FALSE) {
  x <- as_nodeset(x)
  check_bool(recursive, "recursive")
  check_bool(trim, "trim")
  out <- native(.Call(C_qel_text, x$doc$ptr, x$nodes, recursive))
  if (trim) out <- trim_space(out)
  out
}

trim_space <- function(x) {
  trimws(x, whitespace = "[ \t\r\n]")
}

check_bool <- function(value, arg) {
  if (!isTRUE(value) && !isFALSE(value)) {
    abort_argument(arg, sprintf("`%s` must be TRUE or FALSE; not %s.",
                                arg, describe_value(value)))
  }
  invisible(value)
}
