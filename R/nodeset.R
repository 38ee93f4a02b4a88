# Documents and node sets.
#
# A document is a list holding the engine's handle (an external pointer that
# owns the parsed tree and frees it when R collects it). A node set is the
# document plus an integer vector of node numbers, the engine's own 0-based
# numbers with NA for "no node". Node numbers never reach users: every verb
# takes and returns documents and node sets.

new_document <- function(ptr) {
  structure(list(ptr = ptr), class = "qel_document")
}

new_nodeset <- function(doc, nodes) {
  structure(list(doc = doc, nodes = nodes), class = "qel_nodeset")
}

doc_ptr <- function(x) {
  if (inherits(x, "qel_nodeset")) x$doc$ptr else x$ptr
}

#' Documents and node sets
#'
#' [qel_read()] returns a document (class `"qel_document"`); the verbs
#' return node sets (class `"qel_nodeset"`): an ordered selection of nodes of
#' one document. Node sets behave like vectors: they have a length, can be
#' subset with `[` (a node set) and `[[` (a node set of one node), combined
#' with `c()` when they come from the same document, and de-duplicated with
#' `unique()`. `as.list()` splits a node set into node sets of one node, so
#' `lapply()` and `vapply()` work over nodes. `as.character()` writes each
#' node as XML (see [qel_write()]).
#'
#' A document stands for its root element here too: its length is 1, and
#' `[`, `[[`, `c()` and `unique()` give node sets holding the root element.
#'
#' A node set may hold missing nodes, for example where [qel_find_first()]
#' found nothing; every verb gives `NA` (or an empty result) for them.
#'
#' Documents and node sets survive [saveRDS()], [serialize()], knitr and
#' Quarto caches and parallel workers (PSOCK clusters, `future`, `mirai`):
#' the document's tree is written with them in a compact, checked form and
#' restored as R reads it back, without parsing, answering every verb as
#' before. Node sets of one document saved together carry one copy of it.
#' A damaged or truncated saved object is refused, when it is first used,
#' with an error of class `qel_error_restore` that says what was found
#' wrong; so is a forged one, holding what no parse can produce (a name
#' with markup in it, two root elements, bytes that are not UTF-8, and the
#' like): a saved file is untrusted input. A document whose tables exceed
#' the default memory budget (1 GiB) does not restore. Serialization format 2
#' (`version = 2`) cannot carry the tree: such a document comes back
#' released. That a document saved in R's default format comes back working,
#' rather than released as in the package's first versions, is a deliberate
#' change. Keeping a document costs nothing extra until it is saved.
#'
#' Printing shows a header and one line per node (at most `max`, 20 by
#' default), cut to the console width, with line breaks between tags left
#' out. `format()` gives those lines as a character vector. A line is built
#' from the first few hundred bytes of the node's XML only, so printing a
#' node of any size is quick; an element with more than 100 elements inside
#' shows its start tag. A released document or node set prints that it was
#' released, and every verb raises an error of class `qel_error_released`.
#'
#' @param x A document or node set.
#' @param i Positions, as for ordinary vectors.
#' @param ... For `c()`, node sets of the same document (a document stands
#'   for its root element). Otherwise unused.
#' @param width Width of the lines, in characters.
#' @param max Most nodes to print.
#' @param incomparables Not used.
#' @return `length()`: the number of nodes. `[`, `[[`, `c()`, `unique()`:
#'   node sets. `as.list()`: a list of node sets of one node each.
#'   `format()`: a character vector with one line per node.
#' @name qel_nodeset
#' @examples
#' doc <- qel_read("<list><i>a</i><i>b</i><i>c</i><j>d</j></list>")
#' items <- qel_children(doc)
#' items
#' length(items)
#' items[2:3]
#' items[[4]]
#' c(items[1], items[1], items[4])
#' unique(c(items[1], items[1]))
#' vapply(items, function(node) qel_text(node), character(1))
#' format(items)
NULL

#' @rdname qel_nodeset
#' @export
length.qel_nodeset <- function(x) {
  length(x$nodes)
}

#' @rdname qel_nodeset
#' @export
`[.qel_nodeset` <- function(x, i) {
  new_nodeset(x$doc, x$nodes[i])
}

#' @rdname qel_nodeset
#' @export
`[[.qel_nodeset` <- function(x, i) {
  new_nodeset(x$doc, x$nodes[[i]])
}

#' @rdname qel_nodeset
#' @export
c.qel_nodeset <- function(...) {
  sets <- lapply(list(...), as_nodeset, arg = "...")
  # An empty node set holds no node of its document, so it mixes nothing.
  filled <- vapply(sets, function(s) length(s$nodes) > 0, logical(1))
  sets <- if (any(filled)) sets[filled] else sets[1]
  doc <- sets[[1]]$doc
  for (s in sets[-1]) {
    if (!identical(s$doc$ptr, doc$ptr)) {
      qel_abort("Can't combine nodes of different documents.",
                "qel_error_document")
    }
  }
  nodes <- lapply(sets, function(s) s$nodes)
  new_nodeset(doc, unlist(nodes, use.names = FALSE))
}

#' @rdname qel_nodeset
#' @export
as.list.qel_nodeset <- function(x, ...) {
  lapply(x$nodes, function(node) new_nodeset(x$doc, node))
}

#' @rdname qel_nodeset
#' @export
unique.qel_nodeset <- function(x, incomparables = FALSE, ...) {
  new_nodeset(x$doc, unique(x$nodes))
}

#' @rdname qel_nodeset
#' @export
length.qel_document <- function(x) 1L

#' @rdname qel_nodeset
#' @export
`[.qel_document` <- function(x, i) as_nodeset(x)[i]

#' @rdname qel_nodeset
#' @export
`[[.qel_document` <- function(x, i) as_nodeset(x)[[i]]

#' @rdname qel_nodeset
#' @export
c.qel_document <- function(...) c.qel_nodeset(...)

#' @rdname qel_nodeset
#' @export
unique.qel_document <- function(x, incomparables = FALSE, ...) as_nodeset(x)

#' @rdname qel_nodeset
#' @export
format.qel_nodeset <- function(x, width = getOption("width"), ...) {
  width <- check_width(width)
  if (is_released(x$doc$ptr)) return(rep("<released>", length(x$nodes)))
  preview(x$doc$ptr, x$nodes, width = width)
}

#' @rdname qel_nodeset
#' @export
print.qel_nodeset <- function(x, width = getOption("width"), max = 20, ...) {
  n <- length(x)
  max <- check_max(max)
  width <- check_width(width)
  if (is_released(x$doc$ptr)) {
    cat(sprintf(
      "{qel_nodeset (%d) (released: its tree was not saved with it)}\n", n))
    return(invisible(x))
  }
  cat(sprintf("{qel_nodeset (%d)}\n", n))
  print_lines(x$doc$ptr, x$nodes, width, max)
  invisible(x)
}

#' @rdname qel_nodeset
#' @export
print.qel_document <- function(x, width = getOption("width"), max = 20,
                               ...) {
  ptr <- x$ptr
  max <- check_max(max)
  width <- check_width(width)
  if (is_released(ptr)) {
    cat("{qel_document (released: its tree was not saved with it)}\n")
    return(invisible(x))
  }
  root <- native(.Call(C_qel_root, ptr))
  cat("{qel_document}\n")
  cat(cut_width(start_tags(ptr, root), width), "\n", sep = "")
  kids <- .Call(C_qel_select, ptr, root, codes$axis$child_elements, NULL,
                NULL)
  print_lines(ptr, kids, width, max)
  invisible(x)
}

#' @rdname qel_nodeset
#' @export
format.qel_document <- function(x, width = getOption("width"), ...) {
  width <- check_width(width)
  ptr <- x$ptr
  if (is_released(ptr)) return("<released>")
  preview(ptr, .Call(C_qel_root, ptr), width = width)
}

check_max <- function(max) {
  if (!is.numeric(max) || length(max) != 1 || is.na(max) || max < 0) {
    abort_argument("max", sprintf(
      "`max` must be the number of nodes to show; not %s.",
      describe_value(max)))
  }
  max
}

# NA or NULL stands for the console's width, as in print.default().
check_width <- function(width) {
  if (is.null(width) || (length(width) == 1 && is.na(width))) {
    width <- getOption("width")
  }
  if (!is.numeric(width) || length(width) != 1 || is.na(width) ||
      width < 1) {
    abort_argument("width", sprintf(
      "`width` must be the width of the lines, in characters; not %s.",
      describe_value(width)))
  }
  width
}

print_lines <- function(ptr, nodes, width, max) {
  n <- length(nodes)
  shown <- nodes[seq_len(min(n, max))]
  if (length(shown) > 0) {
    tags <- sprintf("[%d] ", seq_along(shown))
    tags <- formatC(tags, width = max(nchar(tags)), flag = "-")
    lines <- preview(ptr, shown, width = width - nchar(tags[1]))
    cat(paste0(tags, lines), sep = "\n")
  }
  if (n > length(shown)) {
    cat(sprintf("... and %d more\n", n - length(shown)))
  }
}

# Elements with more element descendants than this are shown by their start
# tag only. Other nodes show the head of their XML: the serializer stops
# after preview_bytes(width) bytes, so a line costs the same for a node of a
# few bytes and one of gigabytes.
preview_limit <- 100L

# Enough bytes to fill a line of `width` characters of multi-byte text, with
# room for the indentation that is squashed out; at most a few hundred.
preview_bytes <- function(width) {
  as.integer(min(max(4L * width, 256L), 1024L))
}

preview <- function(ptr, nodes, width) {
  out <- rep("<NA>", length(nodes))
  ok <- !is.na(nodes)
  if (!any(ok)) return(out)
  head <- native(.Call(C_qel_preview, ptr, nodes, preview_bytes(width),
                       preview_limit))
  small <- ok & !head$big
  if (any(small)) {
    txt <- drop_inherited_ns(ptr, nodes[small], head$text[small])
    out[small] <- squash_space(txt)
  }
  big <- ok & head$big
  kinds <- rep(NA_character_, length(nodes))
  if (any(big)) kinds[big] <- .Call(C_qel_node_info, ptr, nodes[big], codes$info$kind)
  is_elem <- big & kinds %in% "element"
  if (any(is_elem)) {
    out[is_elem] <- paste0(
      drop_inherited_ns(ptr, nodes[is_elem], start_tags(ptr, nodes[is_elem])),
      "...")
  }
  out[big & kinds %in% "document"] <- "{document}"
  cut_width(out, width, cut = small & head$cut)
}

# A written element declares its own namespace right after its name, also
# when its parent is in the same namespace. In a preview line that
# declaration only repeats the parent's, so it is left out there.
drop_inherited_ns <- function(ptr, nodes, xml) {
  uri <- .Call(C_qel_node_info, ptr, nodes, codes$info$uri)
  prefix <- .Call(C_qel_node_info, ptr, nodes, codes$info$prefix)
  parent <- .Call(C_qel_parent, ptr, nodes)
  parent_uri <- .Call(C_qel_node_info, ptr, parent, codes$info$uri)
  parent_prefix <- .Call(C_qel_node_info, ptr, parent, codes$info$prefix)
  same <- !is.na(uri) & !is.na(parent_uri) & uri == parent_uri &
    ((is.na(prefix) & is.na(parent_prefix)) |
       (!is.na(prefix) & !is.na(parent_prefix) & prefix == parent_prefix))
  xml[same] <- sub("^(<[^ />]+) xmlns(:[^=]+)?=\"[^\"]*\"", "\\1",
                   xml[same], perl = TRUE)
  xml
}

# Line breaks between tags only indent; in a one-line preview they are noise.
squash_space <- function(x) {
  x <- gsub(">[ \t\r\n]*\n[ \t\r\n]*<", "><", x, perl = TRUE)
  gsub("[ \t\r]*\n[ \t\r\n]*", " ", x, perl = TRUE)
}

# Lines wider than `width` end in "..." at the width; so do lines whose
# text was `cut` short before they reached it.
cut_width <- function(x, width, cut = FALSE) {
  width <- max(as.integer(width), 10L)
  wide <- nchar(x, type = "width")
  long <- wide > width | (cut & wide > width - 3L)
  x[long] <- paste0(strtrim(x[long], width - 3L), "...")
  short <- cut & !long
  x[short] <- paste0(x[short], "...")
  x
}

# The start tag of each element, written as it would begin a stand-alone
# serialization: with a declaration of the element's own namespace.
start_tags <- function(ptr, nodes) {
  qname <- .Call(C_qel_node_info, ptr, nodes, codes$info$qname)
  uri <- .Call(C_qel_node_info, ptr, nodes, codes$info$uri)
  prefix <- .Call(C_qel_node_info, ptr, nodes, codes$info$prefix)
  attrs <- .Call(C_qel_attrs, ptr, nodes)
  decl <- ifelse(is.na(uri), "",
    sprintf(" xmlns%s=\"%s\"", ifelse(is.na(prefix), "", paste0(":", prefix)),
            escape_attr(uri)))
  att <- vapply(attrs, function(a) {
    if (length(a) == 0) return("")
    paste0(" ", names(a), "=\"", escape_attr(a), "\"", collapse = "")
  }, character(1))
  # Prefixes of attributes need their declarations too (xml is bound
  # without one); the element's own prefix has its declaration already.
  for (i in seq_along(nodes)) {
    pre <- unique(sub(":.*$", "", grep(":", names(attrs[[i]]), value = TRUE,
                                       fixed = TRUE)))
    pre <- setdiff(pre, c("xml", prefix[[i]]))
    for (p in pre) {
      expr <- sprintf("namespace-uri(@*[starts-with(name(), '%s:')])", p)
      uri_p <- xpath_run(list(doc = list(ptr = ptr), nodes = nodes[[i]]),
                         xpath_program(expr, NULL), 2L, expr)
      decl[[i]] <- paste0(decl[[i]], sprintf(" xmlns:%s=\"%s\"", p,
                                             escape_attr(uri_p)))
    }
  }
  paste0("<", qname, decl, att, ">")
}

escape_attr <- function(x) {
  x <- gsub("&", "&amp;", x, fixed = TRUE)
  x <- gsub("<", "&lt;", x, fixed = TRUE)
  gsub("\"", "&quot;", x, fixed = TRUE)
}

# Node sets from the arguments of verbs. A document stands for its root
# element, as in xml2; `whole` asks for the document node instead, for the
# verbs that search or write the whole document.
as_nodeset <- function(x, arg = "x", whole = FALSE) {
  if (inherits(x, "qel_nodeset")) {
    check_handle(x$doc$ptr)
    return(x)
  }
  if (inherits(x, "qel_document")) {
    node <- check_handle(x$ptr)
    return(new_nodeset(x, if (whole) 0L else node))
  }
  abort_argument(arg, sprintf(
    "`%s` must be a document (from qel_read()) or a node set; not %s.",
    arg, describe_value(x)))
}

# A usable document handle gives its root element (an integer, NA for none);
# a released or damaged one raises its classed error here, before any work.
check_handle <- function(ptr) native(.Call(C_qel_root, ptr))

is_released <- function(ptr) {
  tryCatch({
    check_handle(ptr)
    FALSE
  }, qel_error_released = function(e) TRUE)
}
