test_that("records become a data frame, one row per node", {
  doc <- qel_read(sample_path("records.xml"))
  items <- qel_find(doc, "item")
  df <- qel_records(items, c("@sku", "@stock", "name", "price",
                             currency = "price/@currency", "note"))
  expect_identical(df, data.frame(
    sku = c("A-100", "A-101", "B-200", "B-201"),
    stock = c("12", "0", NA, "3"),
    name = c("Brass cleat", "Mooring line, 10 m", "Tide clock",
             "Oilskin jacket"),
    price = c("14.50", "39.90", "649", NA),
    currency = c("EUR", "EUR", "NOK", NA),
    note = c(NA, "back in April", NA, NA)
  ))
})

test_that("an Atom feed's entries become rows despite the default namespace", {
  atom <- qel_read(sample_path("atom.xml"))
  df <- qel_records(qel_find(atom, "entry"),
                    c("title", url = "link/@href", tag = "category/@term",
                      "summary"), trim = TRUE)
  expect_identical(df$url, paste0("https://harbour.example.org/",
                                  c("2024/03/spring-tides", "2024/03/maren",
                                    "2024/02/fish-soup")))
  # the first category of an entry wins
  expect_identical(df$tag, c("tides", "ships", NA))
  expect_identical(df$summary[c(1, 2)], c(
    "The equinox brings the year's biggest tides a week ahead of the almanac.",
    NA))
  expect_identical(
    qel_records(qel_find(atom, "entry"), "title", ns = NA)$title,
    rep(NA_character_, 3))
})

test_that("paths descend through children only, and '.' is the record", {
  doc <- qel_read(paste0(
    "<r>",
    "<rec k='1'><a><b>deep</b></a><b>near</b></rec>",
    "<rec k='2'><a/><b></b></rec>",
    "<rec><c><a><b>not a child of rec</b></a></c></rec>",
    "<rec k='4'>own</rec>",
    "</r>"))
  recs <- qel_children(doc, "rec")
  df <- qel_records(recs, c(k = "@k", "b", ab = "a/b", all = "."))
  expect_identical(df$k, c("1", "2", NA, "4"))
  expect_identical(df$b, c("near", "", NA, NA))
  expect_identical(df$ab, c("deep", NA, NA, NA))
  expect_identical(df$all, c("deepnear", "", "not a child of rec", "own"))
})

test_that("records agree with a record-by-record reading", {
  # Records with fields missing, repeated and out of order, in a pattern
  # that changes from record to record.
  n <- 300L
  body <- vapply(seq_len(n), function(i) {
    parts <- c(
      if (i %% 3 != 0) sprintf("<name>n%d</name>", i),
      if (i %% 4 == 0) sprintf("<name>second%d</name>", i),
      if (i %% 5 != 1) sprintf("<v unit='u%d'>%d</v>", i %% 7, i * 2)
    )
    if (i %% 2 == 0) parts <- rev(parts)
    id <- if (i %% 11 != 0) sprintf(" id='%d'", i) else ""
    sprintf("<rec%s>%s</rec>", id, paste(parts, collapse = ""))
  }, character(1))
  doc <- qel_read(paste0("<all xmlns='urn:r'>", paste(body, collapse = ""),
                         "</all>"))
  recs <- qel_find(doc, "rec")
  # duplicates and missing records in the node set too
  recs <- c(recs, recs[c(5, 5)], qel_find_first(recs[1], "zz"))
  df <- qel_records(recs, c(id = "@id", "name", "v", unit = "v/@unit"))
  one <- function(rec, name) {
    kid <- qel_children(rec, name)
    if (length(kid) == 0) NA_character_ else qel_text(kid[1])
  }
  expected <- data.frame(
    id = qel_attr(recs, "id"),
    name = vapply(seq_along(recs), function(i) one(recs[[i]], "name"), ""),
    v = vapply(seq_along(recs), function(i) one(recs[[i]], "v"), ""),
    unit = vapply(seq_along(recs), function(i) {
      kid <- qel_children(recs[[i]], "v")
      if (length(kid) == 0) NA_character_ else qel_attr(kid[1], "unit")
    }, "")
  )
  expect_identical(df, expected)
  expect_identical(nrow(df), n + 3L)
  expect_true(all(is.na(df[n + 3L, ])))
})

test_that("no records give a data frame with the columns and no rows", {
  doc <- qel_read("<r/>")
  df <- qel_records(qel_find(doc, "rec"), c("@id", "name"))
  expect_identical(df, data.frame(id = character(0), name = character(0)))
})

test_that("fields are checked and columns named", {
  doc <- qel_read("<r><x a='1'><a>t</a></x></r>")
  recs <- qel_find(doc, "x")
  bad <- list(character(0), 1, NA_character_, "", "a/", "@", "p:a",
              "a/@p:b")
  for (fields in bad) {
    expect_error(qel_records(recs, fields), class = "qel_error_argument",
                 label = deparse(fields))
  }
  err <- expect_error(qel_records(recs, c("@a", "a")),
                      class = "qel_error_argument")
  expect_match(conditionMessage(err), "`a`", fixed = TRUE)
  expect_identical(names(qel_records(recs, c(attr = "@a", "a"))),
                   c("attr", "a"))
  expect_error(qel_records(recs, "a", trim = NA), class = "qel_error_argument")
  expect_error(qel_records(recs, "a", ns = 1), class = "qel_error_argument")
})

test_that("fields are XPath expressions evaluated per record", {
  doc <- qel_read(paste0(
    "<feed xml:lang='en'>",
    "<entry><link rel='self' href='s1'/><link rel='alternate' href='a1'/>",
    "<author><name>N1</name></author><author><name>N2</name></author>",
    "<t>one</t><t>two</t></entry>",
    "<entry><link rel='alternate' href='a2'/><t/></entry>",
    "</feed>"))
  entries <- qel_find(doc, "entry")
  df <- qel_records(entries, c(
    alt = "link[@rel='alternate']/@href",
    n_authors = "count(author)",
    lang = "ancestor::feed/@xml:lang",
    second = "author[2]/name",
    dot_t = "./t", t1 = "t[1]", star = "*", t_text = "t/text()",
    "a//b"))
  expect_identical(df$alt, c("a1", "a2"))
  expect_identical(df$n_authors, c("2", "0"))
  expect_identical(df$lang, c("en", "en"))
  expect_identical(df$second, c("N2", NA))
  # fields that earlier versions turned into columns of NA
  expect_identical(df$dot_t, c("one", ""))
  expect_identical(df$t1, c("one", ""))
  expect_identical(df$star, c("", "")) # the first child element is a link
  expect_identical(df$t_text, c("one", NA))
  expect_identical(df$`a//b`, c(NA_character_, NA_character_))
})

test_that("XPath's rules where they differ from the earlier short paths", {
  # "@id" is the attribute id in no namespace, not a prefixed one
  doc <- qel_read("<r xmlns:p='urn:p'><a p:id='P1' id='1'/></r>")
  expect_identical(qel_records(qel_find(doc, "a"), "@id", ns = NA)$id, "1")
  expect_identical(qel_records(qel_find(doc, "a"), "@id")$id, "1")
  expect_identical(
    qel_records(qel_find(doc, "a"), c(pid = "@p:id"), ns = c(p = "urn:p"))$pid,
    "P1")
  # "a/b" is the first b under any a, in document order
  doc <- qel_read("<r><rec><a/><a><b>second a</b></a></rec></r>")
  expect_identical(qel_records(qel_find(doc, "rec"), "a/b")$b, "second a")
})

test_that("an invalid field is an error naming the field", {
  recs <- qel_find(qel_read("<r><x/></r>"), "x")
  for (field in c("t[", "a/", "count(", "@", "1 +")) {
    e <- expect_error(qel_records(recs, c("x", field)),
                      class = "qel_error_xpath")
    expect_s3_class(e, "qel_error_argument")
    expect_match(conditionMessage(e), sprintf("Field \"%s\"", field),
                 fixed = TRUE)
  }
  # an unnamed namespace URI applies to short paths only
  expect_error(qel_records(recs, "count(a)", ns = "urn:x"),
               class = "qel_error_argument")
})

test_that("multiple keeps every match as a list column, character(0) where none", {
  xml <- paste0('<r><e id="1"><t>a</t><t> b </t><n>1</n><n>2</n></e>',
                '<e id="2"/><e id="3"><t>c</t><e id="4"><t>d</t></e></e></r>')
  doc <- qel_read(xml)
  recs <- qel_find(doc, "e")
  got <- qel_records(recs, c("@id", tag = "t", num = "n", attr = "@id"),
                     multiple = c("tag", "num", "attr"))
  expect_identical(got$id, c("1", "2", "3", "4"))
  expect_identical(got$tag, list(c("a", " b "), character(0), "c", "d"))
  expect_identical(got$attr, list("1", "2", "3", "4"))
  expect_identical(got$num, list(c("1", "2"), character(0), character(0),
                                 character(0)))
  typed <- qel_records(recs, c(num = "n", tag = "t"), multiple = c("num", "tag"),
                       types = c(num = "integer"), trim = TRUE)
  expect_identical(typed$num, list(1:2, integer(0), integer(0), integer(0)))
  expect_identical(typed$tag[[1]], c("a", "b"))
  # The stream gives the same, nested records aside (the outer one keeps them).
  outer <- qel_records(qel_xpath(doc, "//e[not(ancestor::e)]"),
                       c("@id", tag = "t", num = "n"), multiple = c("tag", "num"))
  streamed <- qel_stream(xml, "e", c("@id", tag = "t", num = "n"),
                         multiple = c("tag", "num"))
  expect_identical(streamed, outer)
  parts <- list()
  n <- qel_stream(xml, "e", c("@id", tag = "t", num = "n"),
                  multiple = c("tag", "num"), chunk = 1,
                  callback = function(df) parts[[length(parts) + 1L]] <<- df)
  expect_length(parts, 3)
  expect_identical(parts[[1]]$tag, list(c("a", " b ")))
  expect_identical(do.call(rbind, parts)$num, outer$num)
})

test_that("a list column's type warning names its column and the record", {
  xml <- '<set><r><n>1</n><n>2</n><n>3</n></r><r><n>x</n><n>4</n></r><r/><r><n>y</n></r></set>'
  runs <- list(
    records = function() {
      qel_records(qel_find(qel_read(xml), "r"), c(id = "count(n)", n = "n"),
                  multiple = "n", types = c(n = "integer"))
    },
    stream = function() {
      qel_stream(xml, "r", c(id = "count(n)", n = "n"), multiple = "n",
                 types = c(n = "integer"))
    },
    tables = function() {
      qel_tables(xml, "r", qel_table("r", c(id = "count(n)", n = "n"),
                                     multiple = "n",
                                     types = c(n = "integer")))$records
    })
  for (run in names(runs)) {
    w <- expect_warning(got <- runs[[run]](), class = "qel_warning_type")
    expect_identical(w$column, "n", label = run)
    expect_identical(w$rows, c(2, 4), label = run)
    expect_identical(w$values, c("x", "y"), label = run)
    expect_match(conditionMessage(w), "Column `n`: 2 values .* row 2 \"x\", row 4 \"y\"",
                 label = run)
    expect_identical(got$n, list(1:3, c(NA, 4L), integer(0), NA_integer_),
                     label = run)
  }
})

test_that("multiple refuses names that are not fields and fields that select no nodes", {
  recs <- qel_find(qel_read("<r><e><t>a</t></e></r>"), "e")
  cases <- list(
    list(fields = c(tag = "t"), multiple = "nope", text = "`nope`"),
    list(fields = c(tag = "t", n = "count(t)"), multiple = "n", text = "`n`"),
    list(fields = c(tag = "t", s = "string(t)"), multiple = "s", text = "`s`")
  )
  for (case in cases) {
    for (verb in c("records", "stream")) {
      err <- expect_error(
        if (verb == "records") {
          qel_records(recs, case$fields, multiple = case$multiple)
        } else {
          qel_stream("<r/>", "e", case$fields, multiple = case$multiple)
        }, class = "qel_error_argument")
      expect_identical(err$argument, "multiple")
      expect_match(conditionMessage(err), case$text, fixed = TRUE)
    }
  }
})

test_that("a fault in a stream with multiple keeps the records before it", {
  xml <- '<r><e><t>a</t><t>b</t></e><e><t>c</t></e><e><t>d</oops></e></r>'
  err <- expect_error(qel_stream(xml, "e", c(tag = "t"), multiple = "tag"),
                      class = "qel_parse_error")
  expect_identical(err$records$tag, list(c("a", "b"), "c"))
  expect_null(err$tables)
})

test_that("a field that runs out of work budget names itself", {
  doc <- qel_read(paste0("<r>", strrep("<a><b/><b/><b/></a>", 200), "</r>"))
  old <- options(qelml.xpath_budget = 50)
  on.exit(options(old))
  err <- expect_error(qel_records(qel_find(doc, "a")[1:2],
                                  c(id = "@id", n = "count(//b)")),
                      class = "qel_error_xpath_budget")
  expect_identical(err$expr, "count(//b)")
  expect_match(conditionMessage(err), "work budget of 50 units", fixed = TRUE)
})

test_that("field names and the unnamed ns are checked as documented", {
  recs <- qel_find(qel_read("<r><x v='1'><t>a</t></x></r>"), "x")
  fields <- c("@v", "t")
  names(fields) <- c("v", NA)
  e <- expect_error(qel_records(recs, fields), class = "qel_error_argument")
  expect_identical(e$argument, "fields")
  # With an unnamed namespace, "." and ".." stay the record and its parent.
  doc <- qel_read(paste0("<lib xmlns='urn:b' ver='2'><book><title>T</title>",
                         "</book></lib>"))
  books <- qel_find(doc, "book")
  got <- qel_records(books, c(title = "./title", ver = "../@ver",
                              same = "title", me = "."), ns = "urn:b")
  expect_identical(got$title, "T")
  expect_identical(got$ver, "2")
  expect_identical(got$same, "T")
  expect_identical(got$me, "T")
})

test_that("fields and record paths with bytes that are not text are refused", {
  recs <- qel_find(qel_read("<r><x v='1'/></r>"), "x")
  # Once turned into the text "<ff>" and evaluated.
  e <- expect_error(qel_records(recs, c(v = "string('\xff')")),
                    class = "qel_error_xpath")
  expect_s3_class(e, "qel_error_argument")
  expect_identical(e$argument, "fields")
  e <- expect_error(qel_stream("<r><x v='1'/></r>", "x", c(v = "@v = '\xff'")),
                    class = "qel_error_xpath")
  expect_identical(e$argument, "fields")
  e <- expect_error(qel_stream("<r><x v='1'/></r>", "\xff", "@v"),
                    class = "qel_error_xpath")
  expect_identical(e$argument, "record")
  latin <- "string('\xe9')"
  Encoding(latin) <- "latin1"
  expect_identical(qel_records(recs, c(v = latin))$v, "\u00e9")
})
