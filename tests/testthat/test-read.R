small_xml <- '<?xml version="1.0"?>\n<list kind="t"><i>\u00e9t\u00e9</i><i>b</i></list>'
small_out <- '<list kind="t"><i>\u00e9t\u00e9</i><i>b</i></list>'

# Writes `text` (UTF-8) to a file through the connection `open_con` makes.
write_with <- function(open_con, text) {
  con <- open_con()
  on.exit(close(con))
  writeBin(charToRaw(enc2utf8(text)), con)
}

test_that("every kind of input gives the same document", {
  dir <- withr::local_tempdir()
  plain <- file.path(dir, "plain.xml")
  write_with(function() file(plain, "wb"), small_xml)
  packed <- c(gz = "gzfile", bz2 = "bzfile", xz = "xzfile")
  for (ext in names(packed)) {
    path <- file.path(dir, paste0("packed.xml.", ext))
    write_with(function() get(packed[[ext]])(path, "wb"), small_xml)
    packed[[ext]] <- path
  }
  inputs <- list(
    text = small_xml,
    raw = charToRaw(enc2utf8(small_xml)),
    path = plain,
    gzip = packed[["gz"]],
    bzip2 = packed[["bz2"]],
    xz = packed[["xz"]],
    unopened_connection = file(plain),
    unopened_gzip_connection = gzfile(packed[["gz"]]),
    raw_connection = rawConnection(charToRaw(enc2utf8(small_xml)))
  )
  on.exit({
    close(inputs$raw_connection)
    close(inputs$unopened_connection)
    close(inputs$unopened_gzip_connection)
  }, add = TRUE)
  for (input in names(inputs)) {
    doc <- qel_read(inputs[[input]])
    expect_identical(as.character(doc), small_out, label = input)
  }
})

test_that("a connection is closed afterwards only when qel_read() opened it", {
  path <- withr::local_tempfile(fileext = ".xml")
  writeLines(small_xml, path, useBytes = TRUE)

  before <- getAllConnections()
  unopened <- file(path)
  expect_identical(qel_name(qel_read(unopened)), "list")
  # read through a connection of qel_read()'s own, closed afterwards: the
  # caller's connection is the only one added, valid and still closed
  expect_identical(setdiff(getAllConnections(), before),
                   as.integer(unopened))
  expect_false(isOpen(unopened))
  close(unopened)
  expect_identical(getAllConnections(), before)

  con <- file(path, "rb")
  on.exit(close(con))
  qel_read(con)
  expect_true(isOpen(con))
  # read to its end
  expect_length(readBin(con, "raw", 10), 0)
})

test_that("a connection open in text mode is refused", {
  path <- withr::local_tempfile(fileext = ".xml")
  writeLines(small_xml, path, useBytes = TRUE)
  con <- file(path, "r")
  on.exit(close(con))
  err <- expect_error(qel_read(con), class = "qel_error_argument")
  expect_match(conditionMessage(err), "binary mode", fixed = TRUE)
})

test_that("a string is XML text when it starts with '<', otherwise a path", {
  texts <- c("<a/>", "  \n\t<a/>", "\ufeff<a/>", "\ufeff \n<a/>")
  for (x in texts) {
    expect_identical(qel_name(qel_read(x)), "a", label = encodeString(x))
  }

  missing_file <- file.path(tempdir(), "no-such-dir", "a.xml")
  err <- expect_error(qel_read(missing_file), class = "qel_error_input")
  expect_match(conditionMessage(err), "neither XML text", fixed = TRUE)
  expect_identical(err$path, missing_file)
  # Text that merely contains markup is still a path
  expect_error(qel_read("x <a/>"), class = "qel_error_input")
  expect_error(qel_read(tempdir()), class = "qel_error_input")
})

test_that("URLs are refused, never fetched", {
  for (url in c("http://example.org/a.xml", "https://example.org/feed",
                "FTP://example.org/x.xml")) {
    err <- expect_error(qel_read(url), class = "qel_error_input")
    expect_match(conditionMessage(err), "does not download", fixed = TRUE)
  }
})

test_that("inputs of the wrong type are refused", {
  for (x in list(NA_character_, c("<a/>", "<b/>"), 42, list("<a/>"), NULL,
                 character(0))) {
    err <- expect_error(qel_read(x), class = "qel_error_argument")
    expect_identical(err$argument, "x")
  }
})

test_that("text is parsed as the UTF-8 R holds, whatever it declares", {
  declared <- '<?xml version="1.0" encoding="ISO-8859-1"?><a>\u00e9</a>'
  expect_identical(qel_text(qel_read(declared)), "\u00e9")
  latin1 <- iconv("<a>\u00e9</a>", "UTF-8", "latin1")
  expect_identical(Encoding(latin1), "latin1")
  expect_identical(qel_text(qel_read(latin1)), "\u00e9")
  # "bytes" strings are handed over as they are and decoded by the parser
  bytes <- rawToChar(charToRaw(iconv(declared, "UTF-8", "latin1")))
  Encoding(bytes) <- "bytes"
  expect_identical(qel_text(qel_read(bytes)), "\u00e9")
})

test_that("files longer than one read chunk are read whole", {
  path <- withr::local_tempfile(fileext = ".xml.gz")
  n <- 20000
  con <- gzfile(path, "wb")
  writeLines(c("<rows>", sprintf("<r i=\"%d\">row %d</r>", 1:n, 1:n),
               "</rows>"), con)
  close(con)
  rows <- qel_find(qel_read(path), "r")
  expect_length(rows, n)
  expect_identical(qel_attr(rows[c(1, n)], "i"), c("1", as.character(n)))
})

test_that("a plain file longer than one read chunk is read whole, and closed whatever the outcome", {
  skip_if_not(dir.exists("/proc/self/fd"))
  path <- withr::local_tempfile(fileext = ".xml")
  n <- 20000
  writeLines(c("<rows>", sprintf("<r i=\"%d\">row %d</r>", 1:n, 1:n),
               "</rows>"), path)
  bad <- withr::local_tempfile(fileext = ".xml")
  writeLines(c("<rows>", strrep("<r>x</r>", 10000), "<oops></rows>"), bad)
  open_files <- function() length(list.files("/proc/self/fd"))
  before <- open_files()
  for (i in 1:20) {
    rows <- qel_find(qel_read(path), "r")
    expect_length(rows, n)
    res <- qel_read_result(bad)
    expect_identical(res$error$reason, "mismatched tag")
    expect_error(qel_read(path, max_nodes = 100), class = "qel_error_node_limit")
  }
  expect_identical(qel_attr(rows[c(1, n)], "i"), c("1", as.character(n)))
  # The error's place counts the bytes of every chunk before it.
  expect_identical(res$error$byte_offset,
                   qel_read_result(readBin(bad, "raw", file.size(bad)))$error$byte_offset)
  expect_identical(open_files(), before)
})

test_that("qel_read_result() returns the outcome instead of raising it", {
  ok <- qel_read_result("<a/>")
  expect_s3_class(ok, "qel_result")
  expect_s3_class(ok$doc, "qel_document")
  expect_null(ok$error)

  bad <- qel_read_result("<a>\n<b></a>")
  expect_null(bad$doc)
  expect_s3_class(bad$error, "qel_parse_error")
  expect_identical(bad$error$line, 2)
  expect_error(qel_read("<a>\n<b></a>"), class = "qel_parse_error")

  limited <- qel_read_result("<a><b/></a>", max_depth = 1)
  expect_s3_class(limited$error, "qel_error_depth_limit")
  # Misuse is still an error, not an outcome
  expect_error(qel_read_result(42), class = "qel_error_argument")

  expect_snapshot(print(ok))
  expect_snapshot(print(bad))
})

test_that("qel_decl() reports the XML declaration", {
  cases <- list(
    list(xml = "<a/>", version = NA_character_, encoding = NA_character_,
         standalone = NA),
    list(xml = '<?xml version="1.0"?><a/>', version = "1.0",
         encoding = NA_character_, standalone = NA),
    list(xml = "<?xml version='1.0' encoding='utf-8' standalone='no'?><a/>",
         version = "1.0", encoding = "utf-8", standalone = FALSE),
    list(xml = '<?xml version="1.0" standalone="yes"?><a/>',
         version = "1.0", encoding = NA_character_, standalone = TRUE)
  )
  for (case in cases) {
    doc <- qel_read(case$xml)
    expect_identical(qel_decl(doc), case[c("version", "encoding",
                                          "standalone")], label = case$xml)
    expect_identical(qel_decl(qel_find(doc)), qel_decl(doc))
  }
})

test_that("both readers default every limit and switch to qel_options()'s", {
  defaults <- formals(qel_options)
  for (reader in list(qel_read = qel_read, qel_read_result = qel_read_result)) {
    f <- formals(reader)
    expect_identical(names(f), c("x", names(defaults), "options", "timeout"))
    expect_identical(as.list(f)[names(defaults)], as.list(defaults))
  }
  # And those defaults are the engine's: a document one level deeper than
  # the default depth is refused without any option given.
  expect_identical(qel_options()$max_depth, 256)
  deep <- paste0(strrep("<a>", 257), strrep("</a>", 257))
  expect_error(qel_read(deep), class = "qel_error_depth_limit")
  expect_s3_class(qel_read(paste0(strrep("<a>", 256), strrep("</a>", 256))),
                  "qel_document")
})
