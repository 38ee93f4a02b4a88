test_that("a subtree keeps the namespaces its ancestors declared", {
  atom <- qel_read(sample_path("atom.xml"))
  entries <- qel_find(atom, "entry")
  xml <- qel_write(entries)
  expect_length(xml, 3)
  expect_match(xml, '^<entry xmlns="http://www.w3.org/2005/Atom">')
  # parsing each written entry again gives the same names and namespaces
  for (i in seq_along(xml)) {
    again <- qel_read(xml[[i]])
    before <- qel_find(entries[[i]])
    after <- qel_find(again)
    expect_identical(qel_name(after), c("entry", qel_name(before)))
    expect_identical(qel_ns(after), c(atom_ns, qel_ns(before)))
  }
  thumb <- qel_find(atom, "thumbnail")
  expect_identical(
    qel_write(thumb),
    paste0('<media:thumbnail xmlns:media="http://search.yahoo.com/mrss/" ',
           'url="https://harbour.example.org/img/tides.jpg" width="320" ',
           'height="180"/>'))
})

test_that("each kind of node is written as XML", {
  doc <- qel_read(paste0('<?xml version="1.0"?><!--top--><a x="&lt;&quot;">',
                         "1 &lt; 2 &amp; 3<b/><?go now?><!--c--></a>"))
  nodes <- qel_children(doc, elements = FALSE)
  expect_identical(qel_write(nodes),
                   c("1 &lt; 2 &amp; 3", "<b/>", "<?go now?>", "<!--c-->"))
  # a document is written whole, without its declaration; its root alone
  expect_identical(qel_write(doc), paste0(
    '<!--top--><a x="&lt;&quot;">1 &lt; 2 &amp; 3<b/><?go now?><!--c--></a>'))
  expect_identical(qel_write(qel_root(doc)), sub("^<!--top-->", "",
                                                 qel_write(doc)))
})

test_that("as.character() is qel_write()", {
  doc <- qel_read("<a><b>\u00e9</b><c/></a>")
  kids <- qel_children(doc)
  expect_identical(as.character(kids), qel_write(kids))
  expect_identical(as.character(kids), c("<b>\u00e9</b>", "<c/>"))
  expect_identical(Encoding(as.character(kids)[1]), "UTF-8")
  expect_identical(as.character(doc), "<a><b>\u00e9</b><c/></a>")
})

test_that("missing nodes give NA and empty node sets nothing", {
  doc <- qel_read("<a><b/><c/></a>")
  got <- qel_find_first(qel_children(doc), "b")
  expect_identical(qel_write(c(qel_children(doc), got)),
                   c("<b/>", "<c/>", NA, NA))
  expect_identical(qel_write(qel_find(doc, "zz")), character(0))
})

test_that("written documents parse back to themselves", {
  inputs <- c(sample_path("atom.xml"), sample_path("records.xml"), ns_fixture)
  for (input in inputs) {
    once <- qel_write(qel_read(input))
    expect_identical(qel_write(qel_read(once)), once, label = input)
  }
})

test_that("declarations follow the names, plus those QNames in content use", {
  xs <- "http://www.w3.org/2001/XMLSchema"
  xsi <- "http://www.w3.org/2001/XMLSchema-instance"
  xml <- paste0('<r xmlns:xs="', xs, '" xmlns:xsi="', xsi, '">',
                '<v xsi:type="xs:int">1</v></r>')
  doc <- qel_read(xml)
  # xsi is declared for the attribute's name; xs, used only in its value,
  # comes after it on the element whose value holds the token.
  want_v <- paste0('<v xmlns:xsi="', xsi, '" xmlns:xs="', xs,
                   '" xsi:type="xs:int">1</v>')
  expect_identical(qel_write(doc), paste0("<r>", want_v, "</r>"))
  expect_identical(qel_write(qel_find(doc, "v")), want_v)
  # Unused declarations vanish: the default namespace, its undeclaration
  # and a prefix that only the source's declarations mention.
  xml <- paste0('<p:a xmlns:p="urn:1" xmlns="urn:d" xmlns:u="urn:u">',
                '<p:b xmlns:p="urn:2"><c xmlns=""/></p:b><p:d/></p:a>')
  expect_identical(qel_write(qel_read(xml)), paste0(
    '<p:a xmlns:p="urn:1"><p:b xmlns:p="urn:2"><c/></p:b><p:d/></p:a>'))
  expect_identical(qel_write(qel_find(qel_read(xml), "c")), "<c/>")
  # A colon followed by a space is no QName: nothing is added, whether or
  # not the source declares the prefix.
  for (decl in c("", ' xmlns:see="urn:s"')) {
    xml <- paste0("<r", decl, '><n v="see: here">see: here</n></r>')
    expect_identical(qel_write(qel_read(xml)),
                     '<r><n v="see: here">see: here</n></r>', label = decl)
  }
})

# The bytes of a file, gzip or not, as one string.
file_text <- function(path) {
  con <- gzfile(path, "rb")  # reads plain files as they are
  on.exit(close(con))
  bytes <- readBin(con, "raw", 1e7)
  out <- rawToChar(bytes)
  Encoding(out) <- "UTF-8"
  out
}

test_that("qel_write(x, file) writes what the strings hold, a line per node", {
  atom <- qel_read(sample_path("atom.xml"))
  entries <- qel_find(atom, "entry")
  doc <- qel_read("<a><b>\u00e9 &amp; \u65e5</b><c/></a>")
  cases <- list(
    list(x = atom, ext = ".xml"),
    list(x = atom, ext = ".xml.gz"),
    list(x = entries, ext = ".xml"),
    list(x = entries[0], ext = ".xml"),
    list(x = qel_children(doc), ext = ".gz"),
    list(x = doc, ext = ".XML.GZ")
  )
  for (case in cases) {
    path <- withr::local_tempfile(fileext = case$ext)
    expect_identical(qel_write(case$x, path), path)
    want <- paste(c(qel_write(case$x), ""), collapse = "\n")
    expect_identical(file_text(path), want, label = case$ext)
    raw <- readBin(path, "raw", 2)
    gz <- grepl("\\.gz$", case$ext, ignore.case = TRUE)
    expect_identical(identical(raw, as.raw(c(0x1f, 0x8b))), gz, label = case$ext)
  }
  # a written document reads back as the same document
  path <- withr::local_tempfile(fileext = ".xml.gz")
  qel_write(atom, path)
  expect_identical(qel_write(qel_read(path)), qel_write(atom))
})

test_that("qel_write(x, file) writes to connections, opening only closed ones", {
  doc <- qel_read("<a><b/><c>t</c></a>")
  kids <- qel_children(doc)
  path <- withr::local_tempfile(fileext = ".xml")
  # not open: written through a connection of its own, so the caller's
  # stays valid and closed
  out <- file(path)
  qel_write(kids, out)
  expect_identical(file_text(path), "<b/>\n<c>t</c>\n")
  expect_false(isOpen(out))
  qel_write(doc, out)
  expect_identical(file_text(path), "<a><b/><c>t</c></a>\n")
  close(out)
  # open: written and left open, after what it holds already
  con <- file(path, "wb")
  writeBin(charToRaw("<!-- two -->\n"), con)
  qel_write(kids[2], con)
  qel_write(doc, con)
  expect_true(isOpen(con))
  close(con)
  expect_identical(file_text(path),
                   "<!-- two -->\n<c>t</c>\n<a><b/><c>t</c></a>\n")
  # a gzip connection
  gz <- withr::local_tempfile(fileext = ".bin")
  zipped <- gzfile(gz)
  qel_write(doc, zipped)
  expect_identical(file_text(paste0(gz)), "<a><b/><c>t</c></a>\n")
  expect_false(isOpen(zipped))
  close(zipped)
})

test_that("qel_write(x, file) refuses what it cannot write, with classes", {
  doc <- qel_read("<a><b/></a>")
  gap <- qel_find_first(qel_children(doc), "none")
  reading <- withr::local_tempfile(fileext = ".xml")
  writeLines("x", reading)
  rcon <- file(reading, "rb")
  on.exit(close(rcon), add = TRUE)
  cases <- list(
    list(x = gap, file = withr::local_tempfile(), class = "qel_error_argument",
         text = "missing nodes"),
    list(x = doc, file = 5, class = "qel_error_argument", text = "`file`"),
    list(x = doc, file = c("a", "b"), class = "qel_error_argument",
         text = "`file`"),
    list(x = doc, file = NA_character_, class = "qel_error_argument",
         text = "`file`"),
    list(x = doc, file = file.path(tempfile(), "no", "such.xml"),
         class = "qel_error_connection", text = "Can't open"),
    list(x = doc, file = rcon, class = "qel_error_connection",
         text = "reading only"),
    list(x = "<a/>", file = withr::local_tempfile(),
         class = "qel_error_argument", text = "`x`")
  )
  for (case in cases) {
    err <- expect_error(expect_no_warning(qel_write(case$x, case$file)),
                        class = case$class)
    expect_match(conditionMessage(err), case$text, fixed = TRUE)
  }
  # nothing is left behind by a refused write
  path <- withr::local_tempfile()
  expect_error(qel_write(gap, path), class = "qel_error_argument")
  expect_false(file.exists(path))
})

test_that("a failed write is a connection error and spares existing files", {
  skip_on_os("windows")
  skip_if_not(file.exists("/dev/full"))
  doc <- qel_read(paste0("<a>", strrep("<b>text</b>", 20000), "</a>"))
  for (target in list(function() file("/dev/full", raw = TRUE),
                      function() "/dev/full")) {
    out <- target()
    err <- expect_error(suppressWarnings(qel_write(doc, out)),
                        class = "qel_error_connection")
    expect_match(conditionMessage(err), "Can't write", fixed = TRUE)
    expect_true(file.exists("/dev/full"))
    if (inherits(out, "connection")) close(out)
  }
})

test_that("the writer receives the text in bounded pieces, and its errors stop the write", {
  doc <- qel_read(paste0("<a>", strrep("<b>x &amp; y</b>", 30000),
                         "<c>", strrep("z", 3e6), "</c></a>"))
  pieces <- list()
  keep <- function(bytes) pieces[[length(pieces) + 1L]] <<- bytes
  expect_null(.Call(C_qel_write_pieces, doc$ptr, c(0L, 1L), keep))
  sizes <- lengths(pieces)
  expect_gt(length(pieces), 10)
  expect_lte(max(sizes), 2^20)
  text <- rawToChar(do.call(c, pieces))
  expect_identical(text, paste0(qel_write(doc), "\n", qel_write(doc), "\n"))

  calls <- 0
  boom <- function(bytes) {
    calls <<- calls + 1
    if (calls == 3) stop("boom")
  }
  expect_error(.Call(C_qel_write_pieces, doc$ptr, 0L, boom), "boom")
  expect_identical(calls, 3)
  # the engine let go of everything: the same write runs again
  pieces <- list()
  expect_null(.Call(C_qel_write_pieces, doc$ptr, 0L, keep))
  expect_identical(sum(lengths(pieces)), nchar(qel_write(doc)) + 1L)
})

test_that("a failed small write is an error, not a warning from close()", {
  skip_on_os("windows")
  skip_if_not(file.exists("/dev/full"))
  # Far below any buffer: the failure shows only when the file is closed.
  doc <- qel_read("<a><b>text</b></a>")
  targets <- list(path = function() "/dev/full",
                  file = function() file("/dev/full", raw = TRUE))
  # R before 4.3 does not report a failed close of a gzfile.
  gz <- gzfile("/dev/full", "wb")
  writeBin(charToRaw("x"), gz)
  gz_fails <- tryCatch({
    status <- close(gz)
    is.numeric(status) && !identical(status, 0L)
  }, warning = function(w) TRUE, error = function(e) TRUE)
  if (gz_fails) targets$gzfile <- function() gzfile("/dev/full")
  for (kind in names(targets)) {
    err <- expect_error(qel_write(doc, targets[[kind]]()),
                        class = "qel_error_connection", label = kind)
    expect_match(conditionMessage(err), "Can't write", fixed = TRUE)
  }
  # A connection the caller opened is the caller's to close: qel_write()
  # flushes it and leaves it open.
  path <- withr::local_tempfile(fileext = ".xml.gz")
  con <- gzfile(path, "wb")
  qel_write(doc, con)
  expect_true(isOpen(con))
  close(con)
  back <- gzfile(path, "rb")
  on.exit(close(back), add = TRUE)
  expect_identical(readLines(back, warn = FALSE), "<a><b>text</b></a>")
})
