# The parse routines: result lists, option reading, connections, and the
# release of native objects when R leaves a parse early.

result_names <- c(
  "status", "doc", "line", "column", "byte_offset", "message", "code",
  "name", "expat_code"
)

# The result minus the handle, for comparing outcomes.
outcome <- function(res) res[setdiff(names(res), "doc")]

nested <- function(depth, inner = "") {
  paste0(strrep("<e>", depth), inner, strrep("</e>", depth))
}

test_that("a successful parse returns the nine elements and a bare handle", {
  res <- native_parse("<a>x</a>")
  expect_identical(names(res), result_names)
  expect_identical(outcome(res), list(
    status = "ok", line = 0, column = 0, byte_offset = 0, message = "ok",
    code = 0L, name = "QEL_OK", expat_code = NA_integer_
  ))
  expect_identical(typeof(res$doc), "externalptr")
  expect_null(attributes(res$doc))
})

test_that("every kind of refusal is a result with its status and position", {
  cases <- list(
    list(xml = "<a>\n <b></c></a>", code = 3L, name = "QEL_ERR_INVALID_XML",
         status = "invalid XML", message = "mismatched tag", expat = 7L,
         line = 2, column = 6, offset = 10),
    list(xml = "", code = 3L, name = "QEL_ERR_INVALID_XML",
         status = "invalid XML", message = "no element found", expat = 3L),
    list(xml = "<a>&nope;</a>", code = 6L, name = "QEL_ERR_UNDEFINED_ENTITY",
         status = "undefined entity reference", message = "undefined entity",
         expat = 11L, line = 1, column = 3, offset = 3),
    list(xml = "<!DOCTYPE a><a/>", code = 5L, name = "QEL_ERR_DOCTYPE",
         status = "document type declaration is not allowed",
         message = "document type declaration is not allowed", expat = NA_integer_),
    list(xml = "<!DOCTYPE a [<!ELEMENT a EMPTY>]><a/>",
         options = list(allow_doctype = TRUE), code = 5L, name = "QEL_ERR_DOCTYPE",
         status = "document type declaration is not allowed",
         message = "document type declaration with an internal subset is not allowed",
         expat = NA_integer_),
    list(xml = "<a><b/></a>", options = list(max_depth = 1), code = 7L,
         name = "QEL_ERR_DEPTH_LIMIT", status = "maximum nesting depth exceeded",
         message = "maximum nesting depth exceeded", expat = NA_integer_,
         line = 1, column = 3, offset = 3),
    list(xml = "<a>t</a>", options = list(max_nodes = 1), code = 8L,
         name = "QEL_ERR_NODE_LIMIT", status = "maximum node count exceeded",
         message = "maximum node count exceeded", expat = NA_integer_),
    list(xml = "<a x='1' y='2' z='3'/>", options = list(max_attrs = 2), code = 9L,
         name = "QEL_ERR_ATTR_LIMIT", status = "maximum attribute count exceeded",
         message = "maximum attribute count exceeded", expat = NA_integer_),
    list(xml = "<a>123456</a>", options = list(max_text = 5), code = 10L,
         name = "QEL_ERR_TEXT_LIMIT", status = "maximum text size exceeded",
         message = "maximum text size exceeded", expat = NA_integer_),
    # Too small for the first node table: the build cannot even begin, so
    # there is no position and no Expat code.
    list(xml = "<a/>", options = list(max_memory = 100), code = 11L,
         name = "QEL_ERR_MEMORY_LIMIT", status = "memory limit exceeded",
         message = "memory limit exceeded", expat = NA_integer_,
         line = 0, column = 0, offset = 0),
    list(xml = "<a/>", options = list(encoding = "no-such-encoding"), code = 4L,
         name = "QEL_ERR_ENCODING", status = "invalid or unsupported encoding",
         message = "unknown encoding", expat = 18L)
  )
  base <- collect_handles()
  for (case in cases) {
    res <- native_parse(case$xml, case$options)
    label <- paste(case$name, "for", encodeString(case$xml))
    expect_identical(names(res), result_names, label = label)
    expect_null(res$doc, label = label)
    expect_identical(res$code, case$code, label = label)
    expect_identical(res$name, case$name, label = label)
    expect_identical(res$status, case$status, label = label)
    expect_identical(res$message, case$message, label = label)
    expect_identical(res$expat_code, case$expat, label = label)
    for (pos in c("line", "column", "byte_offset")) {
      expect_type(res[[pos]], "double")
    }
    if (!is.null(case$line)) {
      expect_identical(c(res$line, res$column, res$byte_offset),
                       c(case$line, case$column, case$offset), label = label)
    }
    expect_identical(live_arenas(), base, label = label)
  }
})

test_that("input is fed in 65,536-byte chunks without splitting text runs", {
  # A two-byte character across the first chunk boundary, and documents that
  # end exactly at or just after it, must give one text node with every byte.
  for (size in c(65536L, 65537L, 3L * 65536L + 1L)) {
    n_x <- min(65532L, size - 9L) # "<a>" and 65,532 bytes fill 65,535
    text <- paste0(strrep("x", n_x), "\u00e9", strrep("y", size - 9L - n_x))
    raw <- charToRaw(enc2utf8(paste0("<a>", text, "</a>")))
    expect_identical(length(raw), size)
    doc <- native_doc(raw)
    kids <- native_children(doc, 1L)
    expect_identical(native_kind(doc, kids), "text", label = size)
    expect_identical(.Call(C_qel_text, doc, kids, FALSE), enc2utf8(text),
                     label = size)
  }
})

test_that("absent, empty and unnamed option lists all mean the defaults", {
  deep_ok <- nested(256L, "<!--c-->")
  deep_bad <- nested(257L)
  for (opts in list(NULL, list(), list(1, TRUE), list(NULL))) {
    expect_identical(native_parse(deep_bad, opts)$name, "QEL_ERR_DEPTH_LIMIT")
    doc <- native_doc(deep_ok, opts)
    # Comments are kept by default: the innermost element holds one.
    expect_identical(native_kind(doc, 257L), "comment")
  }
})

test_that("the first element of a name is read, NULL is absent and case matters", {
  doc2 <- "<a><b/></a>"
  expect_identical(
    native_parse(doc2, list(max_depth = 1, max_depth = 100))$name,
    "QEL_ERR_DEPTH_LIMIT")
  expect_identical(
    native_parse(doc2, list(max_depth = 100, max_depth = 1))$name, "QEL_OK")
  expect_identical(native_parse(doc2, list(MAX_DEPTH = 1))$name, "QEL_OK")
  expect_identical(
    native_parse(doc2, list(max_depth = NULL, max_depth = 1))$name, "QEL_OK")
})

test_that("limit values are validated in key order with one message", {
  bad_values <- list(0, -1, 2.5, NA, NA_real_, NaN, -Inf, c(1, 2), numeric(0),
                     "abc")
  keys <- c("max_depth", "max_nodes", "max_attrs", "max_text", "max_memory")
  for (key in keys) {
    msg <- sprintf("qelml: internal: limit `%s` was not validated", key)
    for (value in bad_values) {
      opts <- setNames(list(value), key)
      expect_error(suppressWarnings(native_parse("<a/>", opts)), msg,
                   fixed = TRUE, label = paste(key, deparse(value)))
    }
  }
  too_large <- list(max_depth = 4294967296, max_nodes = 2147483648,
                    max_attrs = 4294967296, max_text = 2^64,
                    max_memory = 1.8446744073709552e19)
  for (key in names(too_large)) {
    expect_error(native_parse("<a/>", too_large[key]),
                 sprintf("limit `%s` was not validated", key), fixed = TRUE)
  }
  # Keys are checked in their fixed order, not in the order of the list.
  expect_error(native_parse("<a/>", list(max_memory = 0, max_depth = 0)),
               "limit `max_depth`", fixed = TRUE)
})

test_that("the largest limit values and +Inf are accepted", {
  largest <- list(max_depth = 4294967295, max_nodes = 2147483647,
                  max_attrs = 4294967295, max_text = 2^64 - 2048,
                  max_memory = 2^64 - 2048)
  expect_identical(native_parse("<a/>", largest)$name, "QEL_OK")
  unbounded <- list(max_depth = Inf, max_nodes = Inf, max_attrs = Inf,
                    max_text = Inf, max_memory = Inf)
  expect_identical(native_parse("<a/>", unbounded)$name, "QEL_OK")
  # +Inf lifts the default depth limit of 256.
  expect_identical(native_parse(nested(300L), list(max_depth = Inf))$name,
                   "QEL_OK")
  expect_identical(native_parse(nested(300L), list(max_depth = 300L))$name,
                   "QEL_OK")
  expect_identical(native_parse(nested(300L), list(max_depth = 299))$name,
                   "QEL_ERR_DEPTH_LIMIT")
})

test_that("switches are on exactly when their first value is TRUE", {
  xml <- "<a><!--c--><?p d?></a>"
  kinds <- function(opts) {
    doc <- native_doc(xml, opts)
    native_kind(doc, native_children(doc, 1L))
  }
  expect_identical(kinds(NULL), c("comment", "pi"))
  expect_identical(kinds(list(comments = TRUE, pis = TRUE)), c("comment", "pi"))
  expect_identical(kinds(list(comments = logical(0))), c("comment", "pi"))
  expect_identical(kinds(list(comments = FALSE)), "pi")
  expect_identical(kinds(list(comments = NA)), "pi")
  expect_identical(kinds(list(pis = "no")), "comment")
  doctype <- "<!DOCTYPE a SYSTEM 'a.dtd'><a/>"
  for (on in list(TRUE, c(TRUE, FALSE), 1L, "TRUE")) {
    expect_identical(native_parse(doctype, list(allow_doctype = on))$name,
                     "QEL_OK", label = deparse(on))
  }
  for (off in list(FALSE, NA, 0, "yes", list(TRUE), logical(0))) {
    expect_identical(native_parse(doctype, list(allow_doctype = off))$name,
                     "QEL_ERR_DOCTYPE", label = deparse(off))
  }
})

test_that("an encoding option overrides the declaration; other values are ignored", {
  latin1 <- c(charToRaw("<?xml version='1.0' encoding='ISO-8859-1'?><a>"),
              as.raw(0xe9), charToRaw("</a>"))
  doc <- native_doc(latin1)
  expect_identical(.Call(C_qel_text, doc, 1L, FALSE), "\u00e9")
  expect_identical(native_parse(latin1, list(encoding = "UTF-8"))$name,
                   "QEL_ERR_INVALID_XML")
  for (ignored in list(5, NA_character_, c("UTF-8", "UTF-8"), character(0))) {
    expect_identical(native_parse(latin1, list(encoding = ignored))$name,
                     "QEL_OK", label = deparse(ignored))
  }
})

test_that("option errors come before the check of the first argument", {
  expect_error(.Call(C_qel_parse, 1L, list(max_depth = 0)),
               "limit `max_depth`", fixed = TRUE)
  expect_error(.Call(C_qel_parse, 1L, NULL), "qelml: expected a raw vector",
               fixed = TRUE)
  expect_error(.Call(C_qel_parse, "<a/>", NULL), "qelml: expected a raw vector",
               fixed = TRUE)
  expect_error(.Call(C_qel_parse_connection, "x", list(max_nodes = -1)),
               "limit `max_nodes`", fixed = TRUE)
  # A named vector that is not a list is refused by R's own list accessor.
  expect_error(.Call(C_qel_parse, charToRaw("<a/>"), c(max_depth = 3)))
})

test_that("connections are checked in order: class, open, readable, binary", {
  path <- tempfile(fileext = ".xml")
  writeLines("<a/>", path)
  on.exit(unlink(path))
  expect_error(.Call(C_qel_parse_connection, path, NULL),
               "qelml: expected a connection", fixed = TRUE)
  expect_error(.Call(C_qel_parse_connection, 3L, NULL),
               "qelml: expected a connection", fixed = TRUE)
  cases <- list(
    # Not open (and in text mode, non-blocking): openness is checked first.
    list(open = function() file(path, blocking = FALSE),
         msg = "qelml: the connection is not open"),
    list(open = function() file(path, "wb"),
         msg = "qelml: the connection is not readable"),
    list(open = function() file(path, "ab"),
         msg = "qelml: the connection is not readable"),
    # Write-only in text mode: readability is checked before the mode.
    list(open = function() file(path, "w"),
         msg = "qelml: the connection is not readable"),
    list(open = function() file(path, "r"),
         msg = "qelml: the connection must be open in binary mode (\"rb\")"),
    list(open = function() file(path, "rt", blocking = FALSE),
         msg = "qelml: the connection must be open in binary mode (\"rb\")")
  )
  for (case in cases) {
    con <- case$open()
    expect_error(.Call(C_qel_parse_connection, con, NULL), case$msg,
                 fixed = TRUE)
    close(con)
    writeLines("<a/>", path) # "wb" truncated it
  }
  # A non-blocking connection passes every check and is read.
  con <- file(path, "rb", blocking = FALSE)
  on.exit(close(con), add = TRUE, after = FALSE)
  res <- .Call(C_qel_parse_connection, con, NULL)
  expect_identical(res$name, "QEL_OK")
  expect_identical(.Call(C_qel_node_info, res$doc, 1L, "local"), "a")
})

test_that("a connection is read from its position to its end and left open", {
  xml <- paste0("<r>", strrep("<i k='v'>text</i>", 20000L), "</r>")
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeBin(c(charToRaw("JUNK!"), charToRaw(xml)), path)
  con <- file(path, "rb")
  on.exit(close(con), add = TRUE, after = FALSE)
  expect_identical(rawToChar(readBin(con, "raw", 5L)), "JUNK!")
  base <- collect_handles()
  res <- .Call(C_qel_parse_connection, con, NULL)
  expect_identical(live_arenas(), base + 1)
  expect_identical(outcome(res), outcome(native_parse(xml)))
  expect_true(isOpen(con))
  expect_length(readBin(con, "raw", 1L), 0L) # at the end
  meta <- .Call(C_qel_doc_meta, res$doc)
  expect_identical(meta$n_nodes, 2 + 2 * 20000)
})

test_that("compressed connections and failures over a connection are results", {
  path <- tempfile(fileext = ".xml.gz")
  on.exit(unlink(path))
  con <- gzfile(path, "wb")
  writeBin(charToRaw("<a><b></a>"), con)
  close(con)
  con <- gzfile(path, "rb")
  res <- .Call(C_qel_parse_connection, con, NULL)
  close(con)
  expect_null(res$doc)
  expect_identical(res$message, "mismatched tag")
  expect_identical(res$expat_code, 7L)
})

test_that("an R error raised by a connection mid-stream releases the build", {
  # Two gzip members, the first with a damaged checksum: R decodes all of its
  # 1 MB of well-formed data and warns at the member's end, long after the
  # first chunks were fed.  The handler turns that warning into an error
  # raised from inside the connection's read.
  gz_member <- function(text) {
    p <- tempfile(fileext = ".gz")
    on.exit(unlink(p))
    con <- gzfile(p, "wb")
    writeBin(charToRaw(text), con)
    close(con)
    readBin(p, "raw", file.size(p))
  }
  first <- gz_member(paste0("<r>", strrep("<i>some text here</i>", 50000L)))
  crc <- length(first) - 7L
  first[crc] <- xor(first[crc], as.raw(0xFF))
  second <- gz_member(paste0(strrep("<i>more</i>", 50000L), "</r>"))
  path <- tempfile(fileext = ".gz")
  on.exit(unlink(path))
  writeBin(c(first, second), path)

  base <- collect_handles()
  seen_during_read <- NULL
  con <- gzfile(path, "rb")
  err <- tryCatch(
    withCallingHandlers(
      .Call(C_qel_parse_connection, con, NULL),
      warning = function(w) {
        seen_during_read <<- live_arenas()
        stop("read failed: ", conditionMessage(w))
      }
    ),
    error = function(e) e
  )
  close(con)
  expect_s3_class(err, "error")
  expect_match(conditionMessage(err), "^read failed")
  # The build was alive when the read failed, and is gone afterwards.
  expect_identical(seen_during_read, base + 1)
  expect_identical(live_arenas(), base)
  expect_identical(collect_handles(), base)
})

test_that("a user interrupt during a parse releases the build", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
  # The writer fills more than a pipe holds, so it cannot get past its first
  # command until the parse is reading the FIFO; it then interrupts R and
  # finishes the document.  R sees the interrupt at the check before its next
  # chunk, with the build alive.  Should the read stop early, the writer's
  # pipeline fails and it sends nothing.
  path <- tempfile("qelml-fifo-")
  expect_identical(system2("mkfifo", shQuote(path)), 0L)
  on.exit(unlink(path))
  writer <- sprintf(
    "{ printf '<a>' && head -c 300000 /dev/zero | tr '\\000' x && kill -INT %d && printf '</a>'; } > %s",
    Sys.getpid(), shQuote(path)
  )
  base <- collect_handles()
  system(writer, wait = FALSE)
  con <- fifo(path, "rb", blocking = TRUE)
  got <- tryCatch(.Call(C_qel_parse_connection, con, NULL),
                  interrupt = function(i) "interrupted")
  close(con)
  expect_identical(got, "interrupted")
  expect_identical(live_arenas(), base)
})

test_that("each successful parse owns a handle of its own", {
  base <- collect_handles()
  handles <- lapply(1:5, function(i) native_doc(sprintf("<n%d/>", i)))
  expect_identical(live_arenas(), base + 5)
  expect_identical(
    vapply(handles, function(h) .Call(C_qel_node_info, h, 1L, "local"), ""),
    sprintf("n%d", 1:5))
  handles[c(2, 4)] <- list(NULL)
  collect_handles()
  expect_identical(live_arenas(), base + 3)
  rm(handles)
  expect_identical(collect_handles(), base)
})

test_that("a read that reports a failure as a huge count is an error, not a result", {
  # A gzip header over a corrupt deflate stream: R's gzfile read returns
  # (size_t) -1, more than was asked for.
  path <- tempfile(fileext = ".gz")
  on.exit(unlink(path))
  writeBin(c(as.raw(c(0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03)),
             as.raw(rep(0xff, 100))), path)
  base <- collect_handles()
  con <- gzfile(path, "rb")
  expect_error(suppressWarnings(.Call(C_qel_parse_connection, con, NULL)),
               "qelml: error reading from the connection", fixed = TRUE)
  close(con)
  expect_identical(live_arenas(), base)
})
