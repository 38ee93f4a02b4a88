#' Read an XML document
#'
#' `qel_read()` parses XML from a string, a file, a connection or a raw
#' vector into a document, refusing input that breaks a limit or uses a
#' feature that is not allowed. A refused or malformed document is an error
#' of class `qel_parse_error` (see [qel_errors]). `qel_read_result()` does
#' the same but returns the outcome instead of raising it.
#'
#' @section What `x` can be:
#' * A **raw vector**: the bytes of the document.
#' * A **single string** is XML text when its first character other than
#'   white space and a byte-order mark is `"<"`; any other string is the path
#'   of a file. Its bytes are parsed as they are, never converted, so error
#'   positions count the bytes of the string. A string R marks as UTF-8 or
#'   Latin-1 (see [Encoding()]) is parsed in that encoding whatever its XML
#'   declaration says; any other string (native or `"bytes"`) in the
#'   encoding its declaration names, UTF-8 without one.
#' * A **file path**, `~` expanded. Files compressed with gzip, bzip2 or xz
#'   are decompressed on the fly, in C (by R's [gzfile()] connection where
#'   the package was built without zlib, libbz2 or liblzma). The file is
#'   read in chunks of 64 KiB and never held in memory whole. A stream given
#'   as a path (a FIFO, or `"/dev/stdin"` fed by a pipe) is opened once,
#'   without blocking, and read as its data arrives, nothing lost; the wait
#'   honours a user interrupt and ends when the writer closes its end or
#'   after `timeout` seconds without a new byte. A gzip-compressed stream is
#'   decompressed, a bzip2 or xz one is not.
#' * A **connection**. One that is not open is left as it is, valid and
#'   closed (as [readLines()] leaves it): qelml reads what it describes (a
#'   file, compressed file, FIFO or pipe) through a connection of its own;
#'   connections of other kinds must be opened first. One that is already
#'   open must be open in binary mode and is left open, read to its end.
#'   Connections that can run dry before their end (sockets, and `file()` or
#'   `fifo()` on a FIFO) are read as their data arrives while the document
#'   is incomplete: an empty read means "nothing yet", and the wait honours
#'   a user interrupt and ends after `timeout` seconds without a new byte
#'   (R cannot tell the package that a FIFO's writer has gone, so a writer
#'   that exits early also ends in that timeout). Other connections (pipes,
#'   compressed files, regular files, URLs) block inside R's own read, where
#'   an interrupt is seen only once data or the end arrives, and an empty
#'   read is their end.
#'   Earlier versions refused non-blocking connections; telling them apart
#'   needs the connection's internals, which qelml no longer reaches so as
#'   to stay within R's API for packages, so reading them is a deliberate
#'   change of that contract.
#'
#' @section Encodings:
#' Besides UTF-8, UTF-16, ISO-8859-1 and US-ASCII, which Expat reads itself,
#' a document may declare (or `encoding` may name) any encoding R's
#' [iconv()] knows in which the first byte of a character gives its length:
#' every single-byte encoding (windows-1252, ISO-8859-15, KOI8-R, ...) and
#' Shift_JIS, EUC-JP, GBK, Big5 and the like. Such documents may hold
#' characters up to U+FFFF. Encodings with shift states (ISO-2022-JP and the
#' other ISO-2022 encodings, UTF-7) and GB18030 are refused with an error of
#' class `qel_error_encoding`.
#'
#' Strings that look like URLs (`http://`, `https://`, `ftp://`) are refused:
#' qelml never downloads anything. Download the file first, for example with
#' [download.file()], and read the local copy.
#'
#' @param x The input: a string of XML text, a file path, a connection or a
#'   raw vector. See the section below.
#' @inheritParams qel_options
#' @param options A list made by [qel_options()], used instead of the
#'   individual limits and switches (give one or the other).
#' @param timeout Seconds without a new byte, for input that can arrive
#'   slowly (a FIFO, a socket, a non-blocking connection), before the read
#'   fails with an error of class `qel_error_connection` saying the input
#'   stalled after so many bytes (never a parse error); R's
#'   `getOption("timeout")` (60 unless changed) by default.
#' @return `qel_read()`: a document of class `"qel_document"`.
#'   `qel_read_result()`: a list of class `"qel_result"` with two elements,
#'   `doc` (the document, or `NULL`) and `error` (`NULL`, or the
#'   `qel_parse_error` condition that `qel_read()` would have raised).
#' @seealso [qel_options()] for the limits, [qel_errors] for the error
#'   classes, [qel_root()] and [qel_find()] to look inside a document.
#' @export
#' @examples
#' # From text
#' doc <- qel_read("<shelf><book id='1'>Dune</book></shelf>")
#' doc
#'
#' # From a file (compressed files work too)
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' atom
#'
#' # Hostile input is refused with a classed error
#' laughs <- system.file("extdata", "billion-laughs.xml", package = "qelml")
#' try(qel_read(laughs))
#'
#' # ... or the outcome is returned
#' res <- qel_read_result("<a><b></a>")
#' res$error$line
#' res$error$reason
qel_read <- function(x, max_depth, max_nodes, max_attrs, max_text,
                     max_memory, allow_doctype, comments, pis, encoding,
                     options = NULL, timeout = getOption("timeout")) {
  opts <- resolve_options(options, environment(), names(match.call())[-1])
  opts$timeout <- check_timeout(timeout)
  res <- read_outcome(x, opts)
  if (!is.null(res$error)) {
    res$error$call <- sys.call()
    stop(res$error)
  }
  res$doc
}

#' @rdname qel_read
#' @export
qel_read_result <- function(x, max_depth, max_nodes, max_attrs, max_text,
                            max_memory, allow_doctype, comments, pis,
                            encoding, options = NULL,
                            timeout = getOption("timeout")) {
  opts <- resolve_options(options, environment(), names(match.call())[-1])
  opts$timeout <- check_timeout(timeout)
  read_outcome(x, opts)
}

# Seconds without a new byte before a read gives up; R's own
# getOption("timeout") by default.  NULL (the option unset) means 60, as R
# takes it.
check_timeout <- function(timeout) {
  if (is.null(timeout)) timeout <- 60
  if (!is.numeric(timeout) || length(timeout) != 1 || is.na(timeout) ||
      timeout <= 0) {
    abort_argument("timeout", sprintf(
      "`timeout` must be a positive number of seconds (or Inf); not %s.",
      describe_value(timeout)))
  }
  as.double(timeout)
}

# The limits and switches of both readers take their defaults from
# qel_options(), the one place they are written.
formals(qel_read)[option_names] <- formals(qel_options)[option_names]
formals(qel_read_result)[option_names] <- formals(qel_options)[option_names]

#' @export
print.qel_result <- function(x, ...) {
  if (is.null(x$error)) {
    cat("<qel_result: parsed>\n")
    print(x$doc, ...)
  } else {
    cat("<qel_result: refused>\n")
    cat(conditionMessage(x$error), "\n", sep = "")
  }
  invisible(x)
}

read_outcome <- function(x, opts) {
  res <- parse_input(x, opts)
  if (identical(res$code, 0L) && !is.null(res$doc)) {
    out <- list(doc = new_document(res$doc), error = NULL)
  } else {
    out <- list(doc = NULL, error = parse_condition(res, opts))
  }
  structure(out, class = "qel_result")
}

parse_input <- function(x, opts) {
  input <- input_source(x, opts)
  on.exit(input$close(), add = TRUE)
  opts <- input$opts
  switch(input$kind,
    raw = native(native(.Call(C_qel_parse, input$value, opts))),
    path = {
      # Read by the package itself, without a connection; NULL when it could
      # not open the path, which a connection then reads.
      res <- read_file(input$value, opts)
      if (!is.null(res)) return(res)
      con <- open_file(input$value)
      on.exit(close(con), add = TRUE)
      read_connection(con, opts)
    },
    connection = read_connection(input$value, opts)
  )
}

# The one way both qel_read() and the streaming verbs look at `x`: a list
# with `kind` ("raw", "path" or "connection"), `value` (the raw vector, the
# expanded path or an open binary connection), `opts` (with the encoding
# that XML text implies), `size` (bytes, NA when unknown) and `close()`,
# which closes what was opened here.  An unopened connection stays the
# caller's: it is read through a connection of the package's own.
input_source <- function(x, opts) {
  source <- function(kind, value, size = NA_real_, close = function() NULL) {
    list(kind = kind, value = value, opts = opts, size = size, close = close)
  }
  if (is.raw(x)) return(source("raw", x, length(x)))
  if (inherits(x, "connection")) {
    if (!isOpen(x)) {
      # R has no way to close a connection without destroying it, so the
      # caller's stays as it is, closed and valid, and only ours is closed.
      own <- reopen_connection(x)
      return(source("connection", own, close = function() close(own)))
    }
    if (identical(summary(x)$text, "text")) {
      abort_argument("x", paste(
        "The connection `x` is open in text mode; open it in binary mode",
        "(\"rb\") so that the parser sees the document's bytes unchanged."))
    }
    return(source("connection", x))
  }
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    abort_argument("x", paste(
      "`x` must be a string of XML text, a file path, a connection or a",
      "raw vector;", "not", describe_value(x)))
  }
  if (is_xml_text(x)) {
    # The bytes are parsed as they are, so that error positions point into
    # what was written.  A string R has marked as UTF-8 or Latin-1 is in that
    # encoding whatever its declaration says; any other string is read as
    # its declaration (or the absence of one) says.
    if (is.null(opts$encoding)) {
      opts$encoding <- switch(Encoding(x), "UTF-8" = "UTF-8",
                              latin1 = "ISO-8859-1", NULL)
    }
    bytes <- charToRaw(x)
    return(source("raw", bytes, length(bytes)))
  }
  path <- check_path(x)
  size <- file.size(path)
  if (is_regular_file(path) || is_stream_path(path)) {
    # Read by the package (compressed files decoded in C too); a path it
    # cannot read, or a format it has no decoder for, is then read through
    # a connection.
    return(source("path", path, size))
  }
  con <- open_file(path)
  source("connection", con, size, close = function() close(con))
}

# A path of size 0: a FIFO, a pipe behind /dev/stdin, a device or an empty
# file.  The package opens a FIFO itself, without blocking, and an empty
# file; for a device the reading falls back to a connection.
is_stream_path <- function(path) {
  .Platform$OS.type == "unix" && isTRUE(file.size(path) == 0) &&
    !isTRUE(file.info(path, extra_cols = FALSE)$isdir)
}

# Whether a path names a regular file with content: such a file is read in
# C (gzip, bzip2 and xz decompressed there), which costs less than reading
# it through a connection.
is_regular_file <- function(path) {
  size <- file.size(path)
  !is.na(size) && size > 0
}

is_packed <- function(magic) {
  starts_with_bytes(magic, c(0x1f, 0x8b)) ||
    starts_with_bytes(magic, c(0x42, 0x5a, 0x68)) ||
    starts_with_bytes(magic, c(0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00))
}

# Errors of reading the file go on as qel_error_connection, as a
# connection's would.
read_file <- function(path, opts) {
  withCallingHandlers(
    native(native(.Call(C_qel_parse_file, path, opts))),
    error = function(e) {
      if (inherits(e, "qel_error")) return()
      qel_abort(paste0("Can't read the connection: ", conditionMessage(e)),
                "qel_error_connection", parent = e)
    })
}

# A single string is XML text when it starts with "<" after white space and
# a byte-order mark; everything else names a file.
is_xml_text <- function(x) {
  grepl("^[\ufeff \t\r\n]*<", x, perl = TRUE, useBytes = FALSE)
}

# Longer strings than this are never file names (PATH_MAX on Linux); they
# are not handed to path.expand(), which warns about them.
path_max <- 4096L

check_path <- function(x) {
  if (grepl("^(https?|ftps?)://", x, ignore.case = TRUE)) {
    qel_abort(paste0(
      "`x` looks like a URL (", excerpt(x), "); qelml does not download.\n",
      "Download the document first, e.g. with download.file(), ",
      "and read the local file."
    ), "qel_error_input", path = x)
  }
  not_found <- function() {
    qel_abort(paste0(
      "`x` is neither XML text (it does not start with \"<\") nor an ",
      "existing file: ", excerpt(x), "."
    ), "qel_error_input", path = x)
  }
  if (nchar(x, type = "bytes") > path_max || grepl("\n", x, fixed = TRUE)) {
    not_found()
  }
  path <- path.expand(x)
  if (!file.exists(path)) not_found()
  if (dir.exists(path)) {
    qel_abort(paste0("`x` is a directory, not a file: ", excerpt(x), "."),
              "qel_error_input", path = x)
  }
  path
}

# Opens a file for reading, decompressing gzip, bzip2 and xz on the fly.
#
# A file with content on disk is sniffed and then opened with the connection
# its first bytes call for: file() for plain text (R's gzfile() reads plain
# files too, but more slowly), gzfile() for the compressed formats.  A
# stream (a FIFO, a pipe behind /dev/stdin, a character device; all of
# them report size 0, as does an empty file) cannot be opened twice without
# losing what the first opening read, and gzfile() itself reopens after
# looking at the magic bytes; it is opened once, and gzcon() decompresses
# gzip and passes anything else through unchanged.  bzip2 and xz streams
# are not decompressed this way: they reach the parser as they are and
# fail as malformed input.
open_file <- function(path) {
  size <- file.size(path)
  if (is.na(size) || size == 0) {
    # R opens a FIFO or pipe raw (with a warning saying so) and a regular
    # file seekable: an empty regular file is read as it is, since gzcon()
    # makes up two bytes for input shorter than its magic number.
    con <- suppressWarnings(file(path, open = "rb"))
    if (isSeekable(con)) return(con)
    return(gzcon(con))
  }
  packed <- is_packed(readBin(path, "raw", 6L))
  if (packed) gzfile(path, open = "rb") else file(path, open = "rb")
}

starts_with_bytes <- function(bytes, prefix) {
  length(bytes) >= length(prefix) &&
    all(bytes[seq_along(prefix)] == as.raw(prefix))
}

# A new connection, open for binary reading, on what the unopened
# connection `con` describes.  A file connection is read like a path
# (compressed files are decompressed; a stream is opened only once).
reopen_connection <- function(con) {
  info <- summary(con)
  desc <- info$description
  kind <- info$class
  if (identical(kind, "file") && nzchar(desc) && desc != "stdin" &&
      file.exists(desc) && !dir.exists(desc)) {
    return(open_file(desc))
  }
  switch(kind,
    file = file(desc, open = "rb"),
    gzfile = gzfile(desc, open = "rb"),
    bzfile = bzfile(desc, open = "rb"),
    xzfile = xzfile(desc, open = "rb"),
    fifo = fifo(desc, open = "rb", blocking = TRUE),
    pipe = pipe(desc, open = "rb"),
    abort_argument("x", paste0(
      "The connection `x` (class \"", kind, "\") is not open, and qelml ",
      "reopens only file, compressed-file, FIFO and pipe connections by ",
      "their description; open it first with open(x, \"rb\")."))
  )
}

# The reader that the native input loop calls for each chunk of the open
# connection `con`.  It checks the connection first, with the messages the
# parse routine has always given.  Each call, told whether the document is
# complete, returns up to `n` bytes, an empty raw vector at the end of the
# input, or NULL when the connection has nothing yet; it has then waited up
# to 50 ms, and the caller checks for an interrupt and its timeout before
# it calls again.
#
# Telling "nothing yet" from "the end" depends on the connection's class:
# a socket marks the read incomplete (isIncomplete()), and R's FIFO read
# reports a would-block as its read error.  A file() or fifo() on a FIFO
# cannot tell an empty pipe from one whose writer has gone (R's read
# returns 0 bytes for both): there an empty read while the document is
# incomplete is waited on, up to the timeout.  Any other connection blocks
# inside R's read, where no interrupt is seen until data or the end
# arrives, and its empty read is the end.
connection_reader <- function(con, n) {
  fail <- function(message) stop(paste0("qelml: ", message), call. = FALSE)
  if (!isOpen(con)) fail("the connection is not open")
  info <- summary(con)
  if (!identical(info[["can read"]], "yes")) {
    fail("the connection is not readable")
  }
  if (identical(info$text, "text")) {
    fail("the connection must be open in binary mode (\"rb\")")
  }
  kind <- info$class
  read_error <- gettext("error reading from the connection", domain = "R")
  # R's file() is seekable on a regular file, not on a FIFO or pipe.
  on_fifo <- identical(kind, "fifo") ||
    (identical(kind, "file") && !isSeekable(con))
  read <- function(complete) readBin(con, "raw", n)
  if (identical(kind, "sockconn") || on_fifo) {
    read <- polling_reader(con, n, kind, read_error)
  }
  # Every readBin() returns a new vector.  A young-generation collection
  # every 64 reads (4 MiB) hands the spent chunks back to the allocator, so
  # the reads reuse that memory instead of touching a new page per 4 KiB
  # of input until R's next collection, and the garbage stays bounded.
  reads <- 0L
  reader <- function(complete) {
    reads <<- reads + 1L
    if (reads %% 64L == 0L) gc(verbose = FALSE, full = FALSE)
    read(complete)
  }
  # The input loop turns R's failed read, raised with this message, into
  # its own read error.
  structure(reader, read_error = read_error)
}

# The reader of a socket or of a connection on a FIFO, which may run dry
# before its end: NULL when nothing has arrived yet, after a wait of at
# most 50 ms (socketSelect() for a socket; a sleep, a little longer each
# time nothing came, otherwise).
polling_reader <- function(con, n, kind, read_error) {
  pause <- 0.001
  wait <- function() {
    if (identical(kind, "sockconn")) {
      socketSelect(list(con), timeout = 0.05)
    } else {
      Sys.sleep(pause)
      pause <<- min(pause * 2, 0.05)
    }
    NULL
  }
  function(complete) {
    if (identical(kind, "sockconn")) {
      got <- readBin(con, "raw", n)
      if (length(got) == 0L && isIncomplete(con)) {
        # A complete document ends the read even while the socket is open.
        if (complete) return(raw())
        return(wait())
      }
    } else {
      # R's FIFO read reports a would-block as its read error.
      got <- tryCatch(readBin(con, "raw", n), error = function(e) {
        if (identical(conditionMessage(e), read_error)) NULL else stop(e)
      })
      if (is.null(got) || (length(got) == 0L && !complete)) {
        if (complete) return(raw())
        return(wait())
      }
    }
    pause <<- 0.001
    got
  }
}

#' The XML declaration of a document
#'
#' `qel_decl()` reports what the document's XML declaration
#' (`<?xml version="1.0" encoding="..." standalone="..."?>`) said.
#'
#' @param x A document, or a node set of one.
#' @return A list with `version` and `encoding` (strings, `NA` when not
#'   declared) and `standalone` (`TRUE`, `FALSE` or `NA` when not declared).
#'   The encoding is the one declared; the document's text is UTF-8 in R
#'   whatever it was.
#' @export
#' @examples
#' qel_decl(qel_read('<?xml version="1.0" standalone="yes"?><a/>'))
#' qel_decl(qel_read("<a/>"))
qel_decl <- function(x) {
  x <- as_nodeset(x)
  meta <- native(.Call(C_qel_doc_meta, x$doc$ptr))
  meta[c("version", "encoding", "standalone")]
}

# Errors of the connection's own reading (R's, or the reader's) go on as
# qel_error_connection, with R's condition kept as `parent`.
read_connection <- function(con, opts) {
  withCallingHandlers(
    native(native(.Call(C_qel_parse_connection, con, opts))),
    error = function(e) {
      if (inherits(e, "qel_error")) return()
      qel_abort(paste0("Can't read the connection: ", conditionMessage(e)),
                "qel_error_connection", parent = e)
    })
}
