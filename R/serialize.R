#' Write nodes as XML
#'
#' `qel_write()` and the `as.character()` methods give one string of XML per
#' node: an element with everything inside it, a text node escaped as XML,
#' a comment or a processing instruction. A document is written whole (all
#' its top-level nodes). The result is compact (no indentation is added,
#' empty elements are written `<a/>`) and has no XML declaration; it is
#' UTF-8.
#'
#' Every string stands alone: an element carries a declaration exactly when
#' its own name or one of its attributes' names needs a binding not yet in
#' force in the output (its own first, then its attributes' in order), so an
#' element taken from inside a document parses again to the same names, and
#' declarations that no written name needs are left out.
#'
#' A prefix used only inside content (`xsi:type="xs:int"`, an XPath in an
#' XSLT attribute, a text node `xs:date`) is not lost: when reading, a
#' prefixed declaration is kept if an attribute value or text run in its
#' scope holds a QName-like token `prefix:name` that it binds (starting the
#' value or after a character that cannot occur in a name), and when
#' writing, it is added after those the names need on the element whose
#' attribute value or text holds the token, unless the output binds that
#' prefix to that URI already. The default namespace is never kept.
#'
#' A node that cannot be written is an error of class
#' `qel_error_serialize`, whose fields `index` (the position of the node in
#' `x`) and `name` (the engine's status name) say which and why.
#'
#' @section Writing to a file or connection:
#' With `file`, the XML goes to a file or connection instead, each node
#' followed by a line break, and nothing is returned. The text is handed to
#' the file in pieces as it is written, never held whole, so documents
#' larger than the 2^31 - 1 bytes an R string can hold can be written. A
#' path ending in `.gz` is compressed with gzip; `~` is expanded. A
#' connection that is not open is opened in binary mode (`"wb"`) and closed
#' afterwards; one that is already open is written to and left open. Missing
#' nodes have no XML and are refused. A failed write (a full disk, a
#' connection that cannot be written) is an error of class
#' `qel_error_connection`; a file that the call created is then removed.
#'
#' @param x A document or node set.
#' @param file `NULL` to return the XML as strings, or a file path or
#'   connection to write it to.
#' @param ... Not used.
#' @return Without `file`: a character vector with one element per node (one
#'   for a document); `NA` for missing nodes. With `file`: `file`,
#'   invisibly.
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
#'
#' # To a file, compressed by its extension
#' path <- tempfile(fileext = ".xml.gz")
#' qel_write(atom, path)
#' qel_read(path)
qel_write <- function(x, file = NULL) {
  if (!is.null(file)) return(write_to(x, file))
  if (inherits(x, "qel_document")) {
    check_handle(x$ptr)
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
  res <- native(.Call(C_qel_serialize, ptr, nodes))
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
    R_STRING_LIMIT = paste(
      "its XML is longer than the 2^31 - 1 bytes an R string can hold;",
      "write it to a file with `qel_write(x, file)`"),
    sprintf("the writer failed (%s)", res$name)
  )
  qel_abort(
    sprintf("Can't write node %d of `x` as XML: %s.", index, why),
    "qel_error_serialize", index = index, name = res$name
  )
}

write_to <- function(x, file) {
  if (inherits(x, "qel_document")) {
    ptr <- x$ptr
    check_handle(ptr)
    nodes <- 0L
  } else {
    x <- as_nodeset(x)
    ptr <- x$doc$ptr
    nodes <- x$nodes
  }
  if (anyNA(nodes)) {
    gaps <- which(is.na(nodes))
    abort_argument("x", sprintf(paste(
      "`x` holds missing nodes (at %s), which have no XML to write;",
      "drop them first, e.g. `x[!is.na(x)]`."),
      paste(gaps[seq_len(min(5, length(gaps)))], collapse = ", ")))
  }
  # A connection this call opens is also closed here, inside the checked
  # region: a small output sits in a buffer until then, so the close is
  # where a full disk shows.  One the caller opened is flushed.
  own <- FALSE
  closed <- FALSE
  if (inherits(file, "connection")) {
    con <- file
    if (!isOpen(con)) {
      # The caller's connection stays as it is, closed and valid (closing
      # it would destroy it): the bytes go through one of our own.
      con <- reopen_output(file)
      own <- TRUE
      on.exit(if (!closed) close(con), add = TRUE)
    } else if (!identical(summary(con)$`can write`, "yes")) {
      qel_abort("The connection `file` is open for reading only.",
                "qel_error_connection")
    }
  } else {
    check_output(file)
    # A file that this call created is removed when the write fails.
    created <- !file.exists(path.expand(file))
    con <- open_output(file)
    own <- TRUE
    done <- FALSE
    on.exit({
      if (!closed) close(con)
      if (!done && created) unlink(path.expand(file))
    }, add = TRUE)
  }
  # R's writeBin() and close() report a failure only as a warning (close()
  # also by its value).
  strict <- function(expr) {
    withCallingHandlers(expr, warning = function(w) {
      stop(simpleError(conditionMessage(w)))
    })
  }
  writer <- function(bytes) strict(writeBin(bytes, con))
  finish <- function() {
    if (!own) return(flush(con))
    closed <<- TRUE
    # close() must run to its end (it frees the connection after warning),
    # so its warning is kept and raised afterwards.
    problem <- NULL
    status <- withCallingHandlers(close(con), warning = function(w) {
      problem <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
    if (is.null(problem) && is.numeric(status) && length(status) == 1 &&
        !is.na(status) && status != 0) {
      problem <- "the connection could not be closed"
    }
    if (!is.null(problem)) stop(simpleError(problem))
  }
  res <- withCallingHandlers(
    {
      res <- native(.Call(C_qel_write_pieces, ptr, nodes, writer))
      if (is.null(res)) finish()
      res
    },
    error = function(e) {
      if (inherits(e, "qel_error")) return()
      qel_abort(paste0("Can't write to `file`: ", conditionMessage(e)),
                "qel_error_connection", parent = e)
    })
  if (!is.null(res)) check_serialized(res, seq_along(nodes))
  if (!inherits(file, "connection")) done <- TRUE
  invisible(file)
}

# A new connection, open for binary writing, on what the unopened
# connection `con` describes.
reopen_output <- function(con) {
  info <- summary(con)
  desc <- info$description
  kind <- info$class
  fail <- function(cnd) {
    qel_abort(sprintf("Can't open %s for writing: %s", excerpt(desc),
                      conditionMessage(cnd)),
              "qel_error_connection", parent = cnd)
  }
  tryCatch(switch(kind,
    file = file(desc, open = "wb", raw = TRUE),
    gzfile = gzfile(desc, open = "wb"),
    bzfile = bzfile(desc, open = "wb"),
    xzfile = xzfile(desc, open = "wb"),
    abort_argument("file", paste0(
      "The connection `file` (class \"", kind, "\") is not open, and qelml ",
      "reopens only file and compressed-file connections by their ",
      "description; open it first with open(file, \"wb\")."))
  ), warning = fail, error = function(e) {
    if (inherits(e, "qel_error")) stop(e)
    fail(e)
  })
}

# A file opened for writing in binary mode; gzip-compressed when its name
# ends in ".gz".
check_output <- function(file) {
  if (!is.character(file) || length(file) != 1 || is.na(file) ||
      !nzchar(file)) {
    abort_argument("file", sprintf(
      "`file` must be NULL, a file path or a connection; not %s.",
      describe_value(file)))
  }
}

open_output <- function(file) {
  path <- path.expand(file)
  fail <- function(cnd) {
    qel_abort(sprintf("Can't open %s for writing: %s", excerpt(file),
                      conditionMessage(cnd)),
              "qel_error_connection", parent = cnd)
  }
  tryCatch(
    if (grepl("\\.gz$", path, ignore.case = TRUE)) {
      gzfile(path, open = "wb")
    } else {
      file(path, open = "wb", raw = TRUE)
    },
    error = fail, warning = fail)
}
