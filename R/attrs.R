#' Attributes of nodes
#'
#' `qel_attr()` gives the value of one attribute for each node, with a
#' default where the node has no such attribute. `qel_attrs()` gives all
#' attributes of each node as a named character vector.
#'
#' As with element names, `name` is a local name and the attribute's
#' namespace is not looked at unless `ns` is given: `"lang"` finds
#' `xml:lang`. Attributes without prefix are in no namespace, whatever
#' default namespace the element is in. Namespace declarations (`xmlns`,
#' `xmlns:p`) are not attributes.
#'
#' @param x A document or node set. A document stands for its root element.
#' @param name The local name of the attribute, such as `"href"`.
#' @param ns `NULL` for any namespace, a namespace URI, or `NA` for no
#'   namespace.
#' @param default The value for nodes without the attribute (and for
#'   missing nodes): a single string or `NA`.
#' @return `qel_attr()`: a character vector with one element per node.
#'   `qel_attrs()`: a list with one named character vector per node (names
#'   are the qualified names of the attributes, in document order).
#' @export
#' @examples
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' links <- qel_find(atom, "link")
#' qel_attr(links, "href")
#' qel_attr(links, "type", default = "(none)")
#' qel_attrs(links[1:2])
#'
#' # xml:lang is found by its local name
#' qel_attr(atom, "lang")
qel_attr <- function(x, name, ns = NULL, default = NA_character_) {
  x <- as_nodeset(x)
  if (missing(name) || is.null(name)) {
    abort_argument("name", "`name` must be the local name of an attribute.")
  }
  name <- check_name(name)
  ns <- check_ns(ns)
  if (length(default) != 1 || !(is.character(default) || is.na(default))) {
    abort_argument("default", sprintf(
      "`default` must be a single string or NA; not %s.",
      describe_value(default)))
  }
  out <- native(.Call(C_qel_attr, x$doc$ptr, x$nodes, name, ns))
  if (!is.na(default)) out[is.na(out)] <- default
  out
}

#' @rdname qel_attr
#' @export
qel_attrs <- function(x) {
  x <- as_nodeset(x)
  native(.Call(C_qel_attrs, x$doc$ptr, x$nodes))
}
