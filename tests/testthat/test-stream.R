# Fixtures: a data set whose records sit at several depths, with fields
# missing here and there, and an Atom feed in a default namespace.
stream_docs <- list(
  depths = list(
    xml = paste0(
      "<?xml version='1.0' encoding='UTF-8'?>\n",
      "<dataset version='3'>\n",
      " <record id='1' type='customer'><name>Ann</name><city>Oslo</city>",
      "<amount currency='NOK'>12.5</amount></record>\n",
      " <region code='N'>\n",
      "  <record id='2' type='supplier'><name>Bo \u00e9</name>",
      "<amount>7</amount></record>\n",
      "  <sub><record id='3'><city>Bergen</city></record></sub>\n",
      " </region>\n",
      " <record type='customer'><name>Di<b>x</b>e</name><!-- note --></record>\n",
      " <record id='5' type='customer'/>\n",
      "</dataset>\n"),
    record = "record",
    fields = c(id = "@id", "@type", "name", "city", "amount",
               cur = "amount/@currency", all = ".")
  ),
  atom = list(
    xml = paste(readLines(sample_path("atom.xml"), encoding = "UTF-8"),
                collapse = "\n"),
    record = "entry",
    fields = c("title", url = "link/@href", tag = "category/@term",
               "summary", "updated")
  ),
  catalog = list(
    xml = paste(readLines(sample_path("records.xml"), encoding = "UTF-8"),
                collapse = "\n"),
    record = "item",
    fields = c("@sku", "@stock", "name", "price",
               currency = "price/@currency", "note")
  )
)

tree_records <- function(xml, name, fields) {
  qel_records(qel_find(qel_read(xml), name), fields)
}

# The input in every form qel_stream() takes.
stream_inputs <- function(xml) {
  path <- tempfile(fileext = ".xml")
  writeBin(charToRaw(enc2utf8(xml)), path)
  gz <- tempfile(fileext = ".xml.gz")
  con <- gzfile(gz, "wb")
  writeBin(charToRaw(enc2utf8(xml)), con)
  close(con)
  list(text = xml, raw = charToRaw(enc2utf8(xml)), path = path, gzip = gz,
       connection = function() file(path))
}

collect_chunks <- function(x, record, fields, chunk, ...) {
  got <- list()
  n <- qel_stream(x, record, fields, chunk = chunk,
                  callback = function(df) got[[length(got) + 1L]] <<- df, ...)
  list(n = n, chunks = got)
}

test_that("streamed records equal the records of the whole document", {
  for (name in names(stream_docs)) {
    d <- stream_docs[[name]]
    expected <- tree_records(d$xml, d$record, d$fields)
    expect_gt(nrow(expected), 2)
    inputs <- stream_inputs(d$xml)
    for (kind in names(inputs)) {
      x <- inputs[[kind]]
      if (is.function(x)) x <- x()
      expect_identical(qel_stream(x, d$record, d$fields), expected,
                       info = paste(name, kind))
      if (inherits(x, "connection")) {
        # The caller's unopened connection stays valid and closed.
        expect_false(isOpen(x))
        expect_identical(qel_stream(x, d$record, d$fields), expected)
        close(x)
      }
    }
  }
})

test_that("streamed records equal qel_records() over the same XPath", {
  xml <- paste0(
    "<dataset version='3' xmlns:p='urn:p'>",
    "<record id='1' type='customer'><name>Ann</name><tags><t>a</t><t>b</t>",
    "</tags></record>",
    "<g id='g1'><record id='2' type='supplier'><name>Bo</name></record>",
    "<record id='3' type='customer' p:x='X'><record id='3a'/></record></g>",
    "<p:record id='4' type='customer'><p:name>Dee</p:name></p:record>",
    "</dataset>")
  doc <- qel_read(xml)
  fields <- c("@id", "name", t2 = "tags/t[2]", n = "count(.//t)",
              up = "../@id", v = "ancestor::dataset/@version",
              x = "@p:x", inner = "count(record)")
  ns <- c(p = "urn:p")
  cases <- list(
    c("record", "//record[not(ancestor::record)]"),
    c("/dataset/record", "/dataset/record"),
    c("g/record", "//g/record"),
    c("record[@type='customer']",
      "//record[@type='customer'][not(ancestor::record[@type='customer'])]"),
    c("p:record", "//p:record"),
    c("record[name = 'Bo' or @p:x]", "//g/record[name = 'Bo' or @p:x]")
  )
  for (case in cases) {
    expect_identical(
      qel_stream(xml, case[[1]], fields, ns = ns),
      qel_records(qel_xpath(doc, case[[2]], ns = ns), fields, ns = ns),
      info = case[[1]])
  }
})

test_that("callbacks receive chunks of at most `chunk` rows in order", {
  d <- stream_docs$depths
  expected <- tree_records(d$xml, d$record, d$fields)
  n <- nrow(expected)
  for (chunk in c(1L, 2L, 7L, 100000L)) {
    res <- collect_chunks(charToRaw(d$xml), d$record, d$fields, chunk)
    sizes <- vapply(res$chunks, nrow, integer(1))
    expect_identical(res$n, as.double(n), info = chunk)
    expected_sizes <- c(rep(chunk, n %/% chunk),
                        if (n %% chunk) n %% chunk)
    expect_identical(sizes, as.integer(expected_sizes), info = chunk)
    expect_identical(do.call(rbind, res$chunks), expected, info = chunk)
  }
  # More records than one 64 KiB piece holds, over a gzip connection.
  many <- paste0("<d>", strrep("<r k='v'><a>some text</a></r>\n", 5000), "</d>")
  gz <- stream_inputs(many)$gzip
  res <- collect_chunks(gz, "r", c("@k", "a"), 777L)
  expect_identical(res$n, 5000)
  expect_identical(vapply(res$chunks, nrow, integer(1)),
                   c(rep(777L, 6), 338L))
  expect_identical(unique(do.call(rbind, res$chunks)),
                   data.frame(k = "v", a = "some text"))
})

test_that("a callback that is never called leaves an empty result", {
  called <- FALSE
  n <- qel_stream("<a><b/></a>", "r", c("@id", "x"),
                  callback = function(df) called <<- TRUE)
  expect_identical(n, 0)
  expect_false(called)
  empty <- qel_stream("<a><b/></a>", "r", c("@id", "x"))
  expect_identical(empty, tree_records("<a><b/></a>", "r", c("@id", "x")))
  expect_identical(names(empty), c("id", "x"))
})

test_that("record paths select by position in the tree and by name", {
  xml <- stream_docs$depths$xml
  cases <- list(
    list(record = "record", ids = c("1", "2", "3", NA, "5")),
    list(record = "//record", ids = c("1", "2", "3", NA, "5")),
    list(record = "/dataset/record", ids = c("1", NA, "5")),
    list(record = "region/record", ids = "2"),
    list(record = "region//record", ids = c("2", "3")),
    list(record = "/record", ids = character()),
    list(record = "record[@type='customer']", ids = c("1", NA, "5")),
    list(record = "record[name][not(city)]", ids = c("2", NA)),
    list(record = "record[amount > 10 or city = 'Bergen']", ids = c("1", "3")),
    list(record = "record[ancestor::region/@code = 'N']", ids = c("2", "3"))
  )
  for (case in cases) {
    got <- qel_stream(xml, case$record, c(id = "@id"))
    expect_identical(got$id, case$ids, info = case$record)
  }
})

test_that("names match by local name unless a prefix is bound", {
  xml <- paste0(
    "<feed xmlns='urn:atom' xmlns:x='urn:x'>",
    "<entry id='1'><title>One</title><x:title>X</x:title></entry>",
    "<x:entry id='2'><title>Two</title></x:entry>",
    "<entry id='3' x:id='x3'/></feed>")
  ns <- c(a = "urn:atom", x = "urn:x")
  cases <- list(
    list(record = "entry", fields = c("@id", "title"),
         want = list(id = c("1", "2", "3"), title = c("One", "Two", NA))),
    list(record = "a:entry", fields = c("@id", t = "x:title"),
         want = list(id = c("1", "3"), t = c("X", NA))),
    list(record = "x:entry", fields = c("@id", t = "a:title"),
         want = list(id = "2", t = "Two")),
    list(record = "/a:feed/a:entry", fields = c(xid = "@x:id"),
         want = list(xid = c(NA, "x3")))
  )
  for (case in cases) {
    got <- qel_stream(xml, case$record, case$fields, ns = ns)
    expect_identical(as.list(got), case$want, info = case$record)
  }
  # The same by the tree path, for the unprefixed case.
  expect_identical(qel_stream(xml, "entry", c("@id", "title")),
                   tree_records(xml, "entry", c("@id", "title")))
})

test_that("ancestors bring their names and attributes, not their children", {
  xml <- paste0(
    "<dataset version='2.1' xml:lang='nb'>",
    "<meta>skipped</meta>",
    "<group id='g1' kind='a'><record n='1'/><record n='2'/></group>",
    "<group id='g2'><record n='3'/></group>",
    "<record n='4'/></dataset>")
  got <- qel_stream(xml, "record", c(
    "@n", v = "ancestor::dataset/@version", g = "../@id", k = "../@kind",
    lang = "ancestor::*/@xml:lang", meta = "ancestor::dataset/meta",
    depth = "count(ancestor::*)", sib = "count(preceding-sibling::*)"))
  expect_identical(got, data.frame(
    n = c("1", "2", "3", "4"), v = "2.1", g = c("g1", "g1", "g2", NA),
    k = c("a", "a", NA, NA), lang = "nb", meta = NA_character_,
    depth = c("2", "2", "2", "1"), sib = "0"))
})

test_that("a record inside a record belongs to the outer one", {
  xml <- paste0(
    "<d><r id='1'><r id='1a'><r id='1b'/></r><x>t</x></r>",
    "<w><r id='2'/></w><r id='3'><r id='3a'/></r></d>")
  got <- qel_stream(xml, "r", c("@id", n = "count(.//r)", "x"))
  expect_identical(got$id, c("1", "2", "3"))
  expect_identical(got$n, c("2", "0", "1"))
  expect_identical(got$x, c("t", NA, NA))
})

test_that("a record is a match with no record above it, as in the tree", {
  # The tree equivalent of record path R with predicates P is
  # //R[P][not(ancestor::R[P])]: an element that fails P is not a record
  # and does not swallow the records inside it.
  docs <- c(
    flat = "<ds><record id='1'/><record id='2'/><record id='3'/></ds>",
    inner = "<ds><record id='o'><record id='i'/></record></ds>",
    three = paste0(
      "<ds><record id='a' k='x'><record id='b'><record id='c' k='x'/>",
      "<record id='d' k='y'><v>1</v></record></record></record>",
      "<record id='e'><record id='f' k='x'><record id='g' k='x'/></record>",
      "<x><record id='h' k='x'/></x></record></ds>"))
  preds <- c("@id='i'", "@k='x'", "not(@k)", "@k", "v or @id='e'",
             "record", "count(.//record) < 2", "author[position()=1]/@x='a' or @id")
  fields <- c(id = "@id", n = "count(.//record)", up = "count(ancestor::record)")
  for (name in names(docs)) {
    doc <- qel_read(docs[[name]])
    for (p in preds) {
      tree <- qel_records(qel_xpath(doc, sprintf(
        "//record[%s][not(ancestor::record[%s])]", p, p)), fields)
      info <- paste(name, p)
      expect_identical(qel_stream(docs[[name]], sprintf("record[%s]", p),
                                  fields), tree, info = info)
      # The same in chunks of one record, fed a byte at a time.
      got <- list()
      qel_stream(charToRaw(docs[[name]]), sprintf("record[%s]", p), fields,
                 chunk = 1, callback = function(df) got[[length(got) + 1]] <<- df)
      expect_identical(as.character(unlist(lapply(got, `[[`, "id"))),
                       tree$id, info = info)
    }
  }
  expect_identical(qel_stream(docs[["inner"]], "record[@id='i']", "@id")$id, "i")
})

test_that("predicates on the record's position are refused by name", {
  xml <- "<ds><record id='1'/><record id='2'/><record id='3'/></ds>"
  refused <- c("position()=1", "last() > 1", "boolean(position()=2)", "1",
               "@id and last()", "(record | x)[1] or position()")
  for (p in refused) {
    rec <- sprintf("record[%s]", p)
    e <- tryCatch(qel_stream(xml, rec, "@id"), qel_error = function(e) e)
    expect_s3_class(e, "qel_error_xpath")
    expect_identical(e$argument, "record", info = p)
    expect_match(conditionMessage(e), p, fixed = TRUE, info = p)
    expect_match(conditionMessage(e), "position", fixed = TRUE, info = p)
  }
  # position() and last() inside a nested predicate ask about that
  # predicate's own nodes, and stay.
  nested <- paste0(
    "<ds><record id='1'><author x='a'/><author x='b'/></record>",
    "<record id='2'><author x='b'/><author x='a'/></record></ds>")
  for (p in c("author[position()=1]/@x='a'", "author[last()]/@x='a'")) {
    expect_identical(
      qel_stream(nested, sprintf("record[%s]", p), c(id = "@id")),
      qel_records(qel_xpath(qel_read(nested), sprintf("//record[%s]", p)),
                  c(id = "@id")), info = p)
  }
})

test_that("a callback that never reads its chunk gets every chunk once", {
  # Each chunk is taken out of the stream before the callback runs, so a
  # callback that ignores it, or keeps it unread, sees the right rows.
  setTimeLimit(elapsed = 20, transient = TRUE)
  on.exit(setTimeLimit(elapsed = Inf))
  calls <- 0
  n <- qel_stream("<a><r/><r/></a>", "r", "name()", chunk = 1,
                  callback = function(df) calls <<- calls + 1)
  expect_identical(c(n, calls), c(2, 2))
  kept <- list()
  qel_stream("<a><r i='1'/><r i='2'/><r i='3'/></a>", "r", c(i = "@i"),
             chunk = 2, callback = function(df) {
               kept[[length(kept) + 1]] <<- function() df
             })
  expect_identical(lapply(kept, function(f) f()$i), list(c("1", "2"), "3"))
})

test_that("XML text is read as R's UTF-8, whatever its declaration says", {
  xml <- "<?xml version='1.0' encoding='ISO-8859-1'?><d><r>\u00e6\u00f8\u00e5</r></d>"
  expect_identical(qel_stream(xml, "r", c(v = "."))$v, "\u00e6\u00f8\u00e5")
  expect_identical(qel_stream(xml, "r", c(v = ".")),
                   qel_records(qel_find(qel_read(xml), "r"), c(v = ".")))
})

# --- faults ------------------------------------------------------------------

malformed <- paste0(
  "<d>\n",
  paste0("<r id='", 1:5, "'><v>", 1:5, "</v></r>\n", collapse = ""),
  "<r id='6'><v>6</w></r>\n",
  "</d>")

test_that("a malformed document keeps the records before the fault", {
  e <- tryCatch(qel_stream(malformed, "r", c("@id", "v")),
                qel_parse_error = function(e) e)
  expect_s3_class(e, "qel_error_invalid_xml")
  expect_identical(e$reason, "mismatched tag")
  expect_identical(e$line, 7)
  expect_identical(e$column, 17)
  expect_identical(e$byte_offset, as.double(regexpr("</w>", malformed) + 1))
  expect_identical(e$records, data.frame(id = as.character(1:5),
                                         v = as.character(1:5)))

  for (chunk in c(1L, 2L, 7L)) {
    res <- list()
    e <- tryCatch(
      qel_stream(charToRaw(malformed), "r", c("@id", "v"), chunk = chunk,
                 callback = function(df) res[[length(res) + 1L]] <<- df),
      qel_parse_error = function(e) e)
    full <- 5L %/% chunk
    expect_identical(length(res), full, info = chunk)
    expect_identical(vapply(res, nrow, integer(1)), rep(chunk, full),
                     info = chunk)
    expect_identical(nrow(e$records), 5L - full * chunk, info = chunk)
    delivered <- do.call(rbind, c(res, list(e$records)))
    expect_identical(delivered$id, as.character(1:5), info = chunk)
  }
})

test_that("each limit trips mid-stream with the records before kept", {
  ok <- "<r a='1'><v>1</v></r><r a='2'><v>2</v></r>"
  cases <- list(
    list(limit = list(max_depth = 3), bad = "<r><v><w>x</w></v></r>",
         class = "qel_error_depth_limit"),
    list(limit = list(max_attrs = 1), bad = "<r a='1' b='2'/>",
         class = "qel_error_attr_limit"),
    list(limit = list(max_text = 4), bad = "<r><v>12345</v></r>",
         class = "qel_error_text_limit"),
    list(limit = list(max_nodes = 3), bad = "<r><v>1</v><w/></r>",
         class = "qel_error_node_limit"),
    list(limit = list(max_memory = 8192),
         bad = paste0("<r>", strrep("<v/>", 300), "</r>"),
         class = "qel_error_memory_limit")
  )
  for (case in cases) {
    xml <- paste0("<d>", ok, case$bad, ok, "</d>")
    e <- tryCatch(do.call(qel_stream, c(list(xml, "r", c("@a", "v")),
                                        case$limit)),
                  qel_parse_error = function(e) e)
    expect_s3_class(e, case$class)
    expect_identical(e$records, data.frame(a = c("1", "2"), v = c("1", "2")),
                     info = case$class)
    expect_match(conditionMessage(e), names(case$limit), fixed = TRUE)
    expect_true(is.finite(e$line) && is.finite(e$byte_offset))
  }
})

test_that("a field that exhausts the work budget stops the stream", {
  xml <- paste0("<d><r><v>1</v></r><r><v>2</v></r><r>",
                strrep("<v>x</v>", 200), "</r><r><v>4</v></r></d>")
  old <- options(qelml.xpath_budget = 500)
  on.exit(options(old))
  e <- tryCatch(qel_stream(xml, "r", c(n = "count(.//v[. = //v])", "v")),
                qel_error = function(e) e)
  expect_identical(class(e), c("qel_error_xpath_budget", "qel_error_xpath",
                              "qel_error", "error", "condition"))
  expect_match(conditionMessage(e), "budget")
  expect_match(conditionMessage(e), "field `n` (\"count(.//v[. = //v])\") on record 3",
               fixed = TRUE)
  expect_identical(e$record, 3)
  expect_identical(e$records, data.frame(n = c("1", "1"), v = c("1", "2")))
  # A predicate that runs out names itself.
  e <- tryCatch(qel_stream(xml, "r[count(.//v[. = //v]) > 0]", "v"),
                qel_error = function(e) e)
  expect_s3_class(e, "qel_error_xpath_budget")
  expect_match(conditionMessage(e), "record predicate 1 on record 3",
               fixed = TRUE)
})

test_that("max_nodes and max_memory bound each record and the rows held, not the stream", {
  xml <- paste0("<d>", strrep("<r><v>1</v><w>2</w></r>", 3000), "</d>")
  # 3000 records of 5 nodes: 15000 nodes and more memory than the budget.
  expect_error(qel_read(xml, max_nodes = 5), class = "qel_error_node_limit")
  got <- qel_stream(xml, "r", c("v", "w"), max_nodes = 5, max_memory = 262144)
  expect_identical(nrow(got), 3000L)
  expect_identical(unique(got), data.frame(v = "1", w = "2"))
  # The rows held count: 200,000 rows of two cells (16 bytes each) do not
  # fit 1 MiB when all are collected, and pass through it 1,000 at a time.
  xml <- paste0("<d>", strrep("<r><v>1</v><w>2</w></r>", 200000), "</d>")
  expect_error(qel_stream(xml, "r", c("v", "w"), max_memory = 2^20),
               class = "qel_error_memory_limit")
  n <- 0
  qel_stream(xml, "r", c("v", "w"), max_memory = 2^20, chunk = 1000,
             callback = function(df) n <<- n + nrow(df))
  expect_identical(n, 200000)
})

test_that("an error in the callback propagates unchanged and leaks nothing", {
  base <- collect_handles()
  path <- stream_inputs(stream_docs$depths$xml)$gzip
  mine <- structure(class = c("my_error", "error", "condition"),
                    list(message = "stop here", call = NULL, extra = 42))
  calls <- 0
  got <- tryCatch(
    qel_stream(path, "record", c("@id"), chunk = 2,
               callback = function(df) {
                 calls <<- calls + 1
                 if (calls == 2) stop(mine)
               }),
    error = function(e) e)
  expect_identical(got, mine)
  expect_identical(calls, 2)
  expect_identical(live_arenas(), base)
  # The stream is closed at once, not when the collector runs.
  expect_error(qel_stream(path, "record", "@id", chunk = 1,
                          callback = function(df) stop("boom")), "boom")
  expect_identical(live_arenas(), base)
})

test_that("an interrupt mid-stream releases the stream", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(Sys.which("mkfifo") == "", "no mkfifo")
  path <- tempfile("qelml-fifo-")
  expect_identical(system2("mkfifo", shQuote(path)), 0L)
  on.exit(unlink(path))
  # The writer sends more records than a pipe holds, interrupts R while the
  # stream reads them, and only then ends the document.
  writer <- sprintf(paste0(
    "{ printf '<d>' && yes '<r><v>x</v></r>' | head -n 40000 && ",
    "kill -INT %d && sleep 1 && printf '</d>'; } > %s"),
    Sys.getpid(), shQuote(path))
  base <- collect_handles()
  system(writer, wait = FALSE)
  con <- fifo(path, "rb", blocking = TRUE)
  seen <- 0
  got <- tryCatch(
    qel_stream(con, "r", "v", chunk = 100,
               callback = function(df) seen <<- seen + nrow(df)),
    interrupt = function(i) "interrupted")
  close(con)
  expect_identical(got, "interrupted")
  expect_identical(live_arenas(), base)
})

test_that("bad arguments are refused with classed errors", {
  xml <- "<d><r/></d>"
  cases <- list(
    list(args = list(xml, 1, "a"), class = "qel_error_argument"),
    list(args = list(xml, "", "a"), class = "qel_error_argument"),
    list(args = list(xml, "r", character()), class = "qel_error_argument"),
    list(args = list(xml, "r", c("@a", a = "b")), class = "qel_error_argument"),
    list(args = list(xml, "r", "a", chunk = 0), class = "qel_error_argument"),
    list(args = list(xml, "r", "a", chunk = 1.5), class = "qel_error_argument"),
    list(args = list(xml, "r", "a", callback = "f"),
         class = "qel_error_argument"),
    list(args = list(xml, "r", "a", ns = c("urn:x")),
         class = "qel_error_argument"),
    list(args = list(xml, "r", "a", max_depht = 3),
         class = "qel_error_argument"),
    list(args = list(xml, "r", "a", max_depth = 0),
         class = "qel_error_argument"),
    list(args = list(xml, "r", "a", max_depth = 3,
                     options = qel_options()), class = "qel_error_argument"),
    list(args = list(xml, "r[", "a"), class = "qel_error_xpath"),
    list(args = list(xml, "r[1]", "a"), class = "qel_error_xpath"),
    list(args = list(xml, "p:r", "a"), class = "qel_error_xpath"),
    list(args = list(xml, "r", "a["), class = "qel_error_xpath"),
    list(args = list(xml, "r", "q:a"), class = "qel_error_xpath"),
    list(args = list("https://example.org/x.xml", "r", "a"),
         class = "qel_error_input")
  )
  for (case in cases) {
    expect_error(do.call(qel_stream, case$args), class = case$class,
                 info = deparse(case$args[-1]))
  }
  e <- tryCatch(qel_stream(xml, "r", c(ok = "a", bad = "b[@x=]")),
                qel_error_xpath = function(e) e)
  expect_identical(e$argument, "fields")
  expect_match(conditionMessage(e), "field 2 \"b[@x=]\": expected an expression at 5",
               fixed = TRUE)
})

test_that("progress is shown only when asked for", {
  xml <- paste0("<d>", strrep("<r/>", 10), "</d>")
  quiet <- capture.output(invisible(qel_stream(xml, "r", "@a")),
                          type = "message")
  expect_identical(quiet, character())
  shown <- capture.output(
    invisible(qel_stream(xml, "r", "@a", progress = TRUE)), type = "message")
  expect_match(paste(shown, collapse = ""), "10 records", fixed = TRUE)
})

test_that("typed columns: whole streams convert once, chunks keep the first chunk's guess", {
  xml <- paste0("<r>", paste0("<i n='", c("1", "2", "3", "x"), "' d='2024-02-2", 6:9,
                               "'/>", collapse = ""), "</r>")
  expect_warning(
    whole <- qel_stream(xml, "i", c(n = "@n", d = "@d"),
                        types = c(n = "integer", d = "date")),
    class = "qel_warning_type")
  expect_identical(whole$n, c(1L, 2L, 3L, NA))
  expect_identical(whole$d, as.Date(sprintf("2024-02-2%d", 6:9)))
  # guessing over the whole stream sees the "x": character
  expect_identical(qel_stream(xml, "i", c(n = "@n"), types = "guess")$n,
                   c("1", "2", "3", "x"))
  # with chunks of 3, the first chunk fixes integer; the "x" does not read
  # as integer, so that chunk delivers the column as character, with a
  # warning counting rows over the stream
  chunks <- list()
  w <- expect_warning(
    qel_stream(xml, "i", c(n = "@n"), chunk = 3, types = "guess",
               callback = function(df) chunks[[length(chunks) + 1L]] <<- df),
    class = "qel_warning_type")
  expect_identical(lapply(chunks, function(df) df$n), list(1:3, "x"))
  expect_identical(w$column, "n")
  expect_identical(w$rows, 4)
  expect_match(conditionMessage(w), "row 4 \"x\"", fixed = TRUE)
  # a fault keeps the records before it, typed
  err <- expect_error(qel_stream("<r><i n='5'/><i n='6'/><bad></r>", "i", c(n = "@n"),
                                 types = "integer"), class = "qel_parse_error")
  expect_identical(err$records$n, c(5L, 6L))
})

test_that("guessing chunk by chunk loses no value", {
  # Each case: the values of one column in three chunks of two rows, the
  # types delivered per chunk, and the rows (over the whole stream) that a
  # warning reports when a chunk falls back to character.
  cases <- list(
    list(v = c(NA, NA, "1", "2", "3", "4"),
         types = c("logical", "integer", "integer"), rows = list()),
    list(v = c("1", "2", "3", "2.5", "4", "5"),
         types = c("integer", "character", "integer"), rows = list(4)),
    list(v = c(NA, "", "true", "false", "x", "true"),
         types = c("logical", "logical", "character"), rows = list(5)),
    list(v = c("2024-01-01", NA, "2024-01-02", "soon", "later", NA),
         types = c("date", "character", "character"), rows = list(4, 5))
  )
  # A plain column (an attribute), and list columns of every match (each
  # record holds its value as a child, none for NA) from qel_stream() and
  # qel_tables(): list columns follow the rule of plain ones.
  runs <- list(
    plain = function(xml, keep) {
      qel_stream(xml, "i", c(v = "@v"), chunk = 2, types = "guess",
                 callback = keep)
    },
    stream_multiple = function(xml, keep) {
      qel_stream(xml, "i", c(v = "v"), multiple = "v", chunk = 2,
                 types = "guess", callback = keep)
    },
    tables_multiple = function(xml, keep) {
      qel_tables(xml, "i", qel_table("i", c(v = "v"), multiple = "v",
                                     types = "guess"),
                 chunk = 2, callback = function(tb) keep(tb$records))
    })
  for (case in cases) {
    attrs <- ifelse(is.na(case$v), "", sprintf(" v='%s'", case$v))
    kids <- ifelse(is.na(case$v), "", sprintf("<v>%s</v>", case$v))
    for (run in names(runs)) {
      xml <- paste0("<d>", paste0("<i", if (run == "plain") attrs, ">",
                                  if (run != "plain") kids, "</i>",
                                  collapse = ""), "</d>")
      chunks <- list()
      warnings <- list()
      withCallingHandlers(
        runs[[run]](xml, function(df) chunks[[length(chunks) + 1L]] <<- df$v),
        qel_warning_type = function(w) {
          warnings[[length(warnings) + 1L]] <<- w
          invokeRestart("muffleWarning")
        })
      info <- paste(run, paste(case$v, collapse = " "))
      values <- lapply(chunks, function(v) {
        if (is.list(v)) do.call(c, c(list(v[[1]][0]), v)) else v
      })
      expect_identical(vapply(values, function(v) class(v)[[1]], ""),
                       sub("date", "Date", case$types), info = info)
      # Every value given is still there, as itself or as its typed reading.
      got <- unlist(lapply(values, as.character))
      given <- case$v[!is.na(case$v) | run == "plain"]
      expect_false(anyNA(got[!is.na(given) & nzchar(given)]), info = info)
      expect_identical(lapply(warnings, `[[`, "rows"), case$rows, info = info)
      for (w in warnings) expect_identical(w$column, "v", info = info)
    }
  }
})

test_that("a memory limit too small for the stream is the memory limit", {
  e <- tryCatch(qel_stream("<a><r/></a>", "r", "x", max_memory = 500),
                qel_error = function(e) e)
  expect_s3_class(e, "qel_error_memory_limit")
  expect_match(conditionMessage(e), "memory limit exceeded", fixed = TRUE)
  expect_match(conditionMessage(e), "max_memory = 500", fixed = TRUE)
  expect_identical(nrow(e$records), 0L)
})

test_that("a damaged gzip file keeps every record decoded before the fault", {
  n <- 25000
  xml <- paste0("<d>", strrep("<r k='v'>x</r>\n", n), "</d>")
  gz <- tempfile(fileext = ".gz")
  con <- gzfile(gz, "wb")
  writeBin(charToRaw(xml), con)
  close(con)
  bytes <- readBin(gz, "raw", file.size(gz))
  cut <- tempfile(fileext = ".gz")
  writeBin(bytes[seq_len(length(bytes) - 4)], cut)
  flipped <- tempfile(fileext = ".gz")
  crc <- length(bytes) - 6 # a byte of the CRC-32 in the trailer
  bytes[crc] <- xor(bytes[crc], as.raw(0xff))
  writeBin(bytes, flipped)
  for (path in c(cut, flipped)) {
    e <- suppressWarnings(tryCatch(qel_stream(path, "r", "@k"),
                                   qel_error = function(e) e))
    expect_s3_class(e, "qel_error_connection")
    expect_identical(nrow(e$records), as.integer(n))
    # With a callback, the full chunks went out; the error has the rest.
    seen <- 0
    e <- suppressWarnings(tryCatch(
      qel_stream(path, "r", "@k", chunk = 7000,
                 callback = function(df) seen <<- seen + nrow(df)),
      qel_error = function(e) e))
    expect_s3_class(e, "qel_error_connection")
    expect_identical(seen + nrow(e$records), n)
    expect_s3_class(suppressWarnings(tryCatch(qel_read(path),
                                              qel_error = function(e) e)),
                    "qel_error_connection")
  }
})

test_that("unopened connections stay the caller's; unopened URLs are refused", {
  path <- tempfile(fileext = ".xml")
  writeLines("<d><r i='1'/></d>", path)
  con <- file(path)
  expect_identical(qel_stream(con, "r", "@i")$i, "1")
  expect_false(isOpen(con))
  expect_identical(qel_stream(con, "r", "@i")$i, "1")
  close(con)
  u <- url("http://example.invalid/doc.xml")
  on.exit(close(u))
  err <- expect_error(qel_stream(u, "r", "@i"), class = "qel_error_argument")
  expect_match(conditionMessage(err), "open it first", fixed = TRUE)
  expect_false(isOpen(u))
})
