# Node sets as vectors: the methods that base R's vector functions dispatch
# to, so that a node set behaves like an atomic vector of nodes in is.na(),
# rep(), match(), %in%, duplicated(), the set operations, data frames, str()
# and summary(). No vctrs: a node set stays a list of a document and node
# numbers, and each method works on the numbers.

#' Node sets as vectors
#'
#' Node sets answer base R's vector functions one element per node, as an
#' atomic vector would:
#'
#' * `is.na()` and `anyNA()` find missing nodes (such as those
#'   [qel_find_first()] gives where it found nothing).
#' * `rep()`, `rev()`, `head()` and `tail()` give node sets.
#' * `match()` and `%in%` compare nodes by identity: a node matches itself
#'   and nothing else, not an equal-looking node elsewhere, and never a node
#'   of another document. A missing node matches a missing node.
#' * `duplicated()`, `anyDuplicated()` and `unique()` find repeated nodes.
#' * `union()`, `intersect()` and `setdiff()` of base R are set operations
#'   on nodes: their result holds each node once, in document order (missing
#'   nodes last). They work through `as.vector()`, which gives the nodes in
#'   the form those functions need; base R's versions are used as they are,
#'   nothing is masked.
#' * `sort()` and `order()` use document order.
#' * `names()` is `NULL`, so `Map()`, `sapply()` and `as.list()` give
#'   unnamed results.
#' * `summary()` counts the nodes of each kind; `str()` shows a one-line
#'   preview; `format()` gives one preview line per node.
#' * `x[i] <- value` and `x[[i]] <- value` put nodes of the same document
#'   at positions of `x`; `length(x) <- n` is refused (subset instead).
#' * A node set is a column of a data frame like any vector:
#'   `data.frame(entry = entries, title = qel_text(titles))` subsets, prints
#'   and splits by row.
#'
#' A document stands for its root element in all of these.
#'
#' @param x,object A node set or document.
#' @param ... Passed on to the default methods (`rep()`: `times`,
#'   `length.out`, `each`).
#' @param incomparables,fromLast,recursive,mode,row.names,optional,nm As for
#'   the default methods.
#' @return `is.na()`, `duplicated()`: logical vectors with one element per
#'   node. `anyNA()`: one logical. `rep()`, `rev()`: node sets.
#'   `as.vector()`: an internal form of the nodes for base R's set
#'   operations (subset it to get a node set back); with `mode = "list"`,
#'   as `as.list()`. `summary()`: a table of
#'   counts by kind (`"missing"` for missing nodes).
#' @name qel_vector
#' @importFrom utils str
#' @examples
#' doc <- qel_read("<r><a>1</a><a>2</a><b/><a>3</a></r>")
#' kids <- qel_children(doc)
#' as_ <- qel_find(doc, "a")
#' kids %in% as_
#' setdiff(kids, as_)
#' union(as_[3], kids[3])
#' found <- qel_find_first(kids, "nothing")
#' is.na(found)
#' summary(c(kids, found[1]))
#' str(kids)
#' df <- data.frame(node = kids, text = qel_text(kids))
#' df[df$text != "", ]
NULL

#' @rdname qel_vector
#' @export
is.na.qel_nodeset <- function(x) is.na(x$nodes)

#' @rdname qel_vector
#' @export
is.na.qel_document <- function(x) FALSE

#' @rdname qel_vector
#' @export
anyNA.qel_nodeset <- function(x, recursive = FALSE) anyNA(x$nodes)

#' @rdname qel_vector
#' @export
anyNA.qel_document <- function(x, recursive = FALSE) FALSE

#' @rdname qel_vector
#' @export
rep.qel_nodeset <- function(x, ...) new_nodeset(x$doc, rep(x$nodes, ...))

#' @rdname qel_vector
#' @export
rep.qel_document <- function(x, ...) rep(as_nodeset(x), ...)

#' @rdname qel_vector
#' @export
rev.qel_nodeset <- function(x) new_nodeset(x$doc, rev(x$nodes))

#' @rdname qel_vector
#' @export
names.qel_nodeset <- function(x) NULL

#' @rdname qel_vector
#' @export
names.qel_document <- function(x) NULL

#' @rdname qel_vector
#' @export
duplicated.qel_nodeset <- function(x, incomparables = FALSE,
                                   fromLast = FALSE, ...) {
  duplicated(x$nodes, fromLast = fromLast)
}

#' @rdname qel_vector
#' @export
duplicated.qel_document <- function(x, incomparables = FALSE, ...) FALSE

#' @rdname qel_vector
#' @export
anyDuplicated.qel_nodeset <- function(x, incomparables = FALSE,
                                      fromLast = FALSE, ...) {
  anyDuplicated(x$nodes, fromLast = fromLast)
}

# match() and %in% compare what mtfrm() gives: the node number prefixed by
# the address of the document's tree, so that nodes of two live documents
# never match.  A document read back from serialize() gets its tree on its
# first use, so it is used here first; one without a tree (released, or
# damaged) keeps the null address, which no live document has.
#' @rdname qel_vector
#' @export
mtfrm.qel_nodeset <- function(x) node_keys(x$doc, x$nodes)

#' @rdname qel_vector
#' @export
mtfrm.qel_document <- function(x) mtfrm(as_nodeset(x))

node_keys <- function(doc, nodes) {
  if (length(nodes) == 0) return(character())
  tryCatch(check_handle(doc$ptr), qel_error_released = function(e) NULL,
           qel_error_restore = function(e) NULL)
  keys <- paste0(format(doc$ptr), "#", nodes)
  keys[is.na(nodes)] <- NA_character_
  keys
}

#' @rdname qel_vector
#' @export
xtfrm.qel_nodeset <- function(x) x$nodes

#' @rdname qel_vector
#' @export
xtfrm.qel_document <- function(x) xtfrm(as_nodeset(x))

# Base R's union(), intersect() and setdiff() start with as.vector(), then
# use unclass(), match(), `[` and c() on what it returns. The form given
# here is the node numbers, classed "qel_nodes" and carrying the node set:
# unclass() leaves plain numbers for duplicated(), mtfrm() gives the keys
# for match(), and `[` and c() give node sets again, in document order, so
# that the three functions return node sets in document order.
#' @rdname qel_vector
#' @export
as.vector.qel_nodeset <- function(x, mode = "any") {
  if (identical(mode, "list")) return(as.list(x))
  if (!identical(mode, "any")) return(as.vector(x$nodes, mode))
  structure(x$nodes, set = x, class = "qel_nodes")
}

#' @rdname qel_vector
#' @export
as.vector.qel_document <- function(x, mode = "any") {
  as.vector(as_nodeset(x), mode)
}

#' @export
mtfrm.qel_nodes <- function(x) mtfrm(attr(x, "set"))

#' @export
`[.qel_nodes` <- function(x, i) {
  set <- attr(x, "set")
  document_order(set$doc, set$nodes[i])
}

#' @export
c.qel_nodes <- function(...) {
  sets <- lapply(list(...), function(s) {
    if (inherits(s, "qel_nodes")) attr(s, "set") else s
  })
  both <- do.call(c.qel_nodeset, sets)
  document_order(both$doc, unique(both$nodes))
}

#' @export
print.qel_nodes <- function(x, ...) {
  print(attr(x, "set"), ...)
  invisible(x)
}

document_order <- function(doc, nodes) {
  new_nodeset(doc, sort(nodes, na.last = TRUE))
}

#' @rdname qel_vector
#' @export
summary.qel_nodeset <- function(object, ...) {
  kinds <- qel_kind(object)
  kinds[is.na(kinds)] <- "missing"
  levels <- c("document", "element", "text", "comment", "pi", "missing")
  counts <- table(factor(kinds, levels = levels), dnn = NULL)
  counts[counts > 0]
}

#' @rdname qel_vector
#' @export
summary.qel_document <- function(object, ...) summary(as_nodeset(object))

#' @rdname qel_vector
#' @export
str.qel_nodeset <- function(object, ...) {
  n <- length(object)
  head <- sprintf(" qel_nodeset [1:%d]", n)
  if (is_released(object$doc$ptr)) {
    cat(head, " (released)\n", sep = "")
    return(invisible())
  }
  width <- getOption("width") - nchar(head) - 4L
  shown <- object$nodes[seq_len(min(n, 3L))]
  lines <- if (n > 0) preview(object$doc$ptr, shown, width = max(width, 20L))
  more <- if (n > length(shown)) " ..." else ""
  cat(cut_width(paste0(head, " ", paste(lines, collapse = " "), more),
                getOption("width")), "\n", sep = "")
  invisible()
}

#' @rdname qel_vector
#' @export
str.qel_document <- function(object, ...) {
  if (is_released(object$ptr)) {
    cat(" qel_document (released)\n")
    return(invisible())
  }
  root <- native(.Call(C_qel_root, object$ptr))
  meta <- native(.Call(C_qel_doc_meta, object$ptr))
  cat(cut_width(sprintf(" qel_document (%s nodes) %s",
                        format_count(meta$n_nodes),
                        start_tags(object$ptr, root)), getOption("width")),
      "\n", sep = "")
  invisible()
}

#' @rdname qel_vector
#' @export
as.data.frame.qel_nodeset <- function(x, row.names = NULL, optional = FALSE,
                                      ..., nm = deparse1(substitute(x))) {
  force(nm)
  as.data.frame.vector(x, row.names = row.names, optional = optional,
                       nm = nm)
}

#' @rdname qel_vector
#' @param i,value For `[<-` and `[[<-`: positions, and a node set (or
#'   document) of the same document giving the nodes to put there (one node
#'   at one position for `[[<-`).
#' @export
`[<-.qel_nodeset` <- function(x, i, value) {
  value <- as_nodeset(value, arg = "value")
  both <- c(x, value)
  x$doc <- both$doc
  nodes <- x$nodes
  nodes[i] <- value$nodes
  x$nodes <- nodes
  x
}

#' @rdname qel_vector
#' @export
`[[<-.qel_nodeset` <- function(x, i, value) {
  value <- as_nodeset(value, arg = "value")
  if (length(i) != 1 || length(value) != 1) {
    abort_argument("value", sprintf(paste(
      "`x[[i]] <- value` puts one node at one position; `value` holds %d",
      "nodes and `i` %d positions. Use `x[i] <- value` for several."),
      length(value), length(i)))
  }
  x[i] <- value
  x
}

#' @rdname qel_vector
#' @export
`length<-.qel_nodeset` <- function(x, value) {
  abort_argument("value", paste(
    "Can't set the length of a node set: it would need nodes to put in",
    "the new places. Subset it instead, e.g. `x[seq_len(n)]`."))
}
