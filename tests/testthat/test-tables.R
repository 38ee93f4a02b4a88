# Linked tables: qel_table(), qel_tables(), explicit and inferred specs.

# The tables an explicit spec should give, computed independently: records
# and child rows found with qel_xpath() on the whole document, fields with
# qel_xpath_chr() one node at a time.
oracle_tables <- function(doc, record, spec, key = NULL, ns = NULL) {
  expr <- if (startsWith(record, "/")) record else paste0("//", record)
  found <- qel_xpath(doc, expr, ns = ns)
  # A record inside a record belongs to the outer one.
  keep <- !vapply(seq_along(found), function(i) {
    anc <- qel_xpath(found[i], "ancestor::*")
    any(anc$nodes %in% found$nodes)
  }, logical(1))
  records <- found[which(keep)]
  out <- list()
  field_values <- function(nodes, fields) {
    cols <- lapply(unname(fields), function(f) {
      vapply(seq_along(nodes), function(i) {
        # A node set that selects nothing gives NA.
        n <- tryCatch(qel_xpath_num(nodes[i], paste0("count(", f, ")"), ns = ns),
                      error = function(e) 1)
        if (n == 0) return(NA_character_)
        qel_xpath_chr(nodes[i], paste0("string(", f, ")"), ns = ns)
      }, character(1))
    })
    names(cols) <- names(fields)
    cols
  }
  rec_fields <- field_values(records, spec$fields)
  out$records <- c(list(.id = as.numeric(seq_along(records))), rec_fields)
  walk <- function(tab, name, parent_nodes, parent_ids, parent_rec) {
    nodes_list <- lapply(seq_along(parent_nodes), function(i) {
      qel_xpath(parent_nodes[i], tab$path, ns = ns)
    })
    n <- lengths(lapply(nodes_list, function(x) x$nodes))
    all <- if (sum(n) > 0) {
      do.call(c, nodes_list[n > 0])
    } else {
      qel_xpath(doc, "/..")
    }
    rec <- rep(parent_rec, n)
    cols <- list(.id = as.numeric(seq_len(sum(n))),
                 .parent = rep(parent_ids, n))
    for (k in key) cols[[k]] <- rec_fields[[k]][rec]
    cols <- c(cols, field_values(all, tab$fields))
    out[[name]] <<- cols
    for (j in seq_along(tab$children)) {
      walk(tab$children[[j]], names(tab$children)[[j]], all,
           as.numeric(seq_len(sum(n))), rec)
    }
  }
  for (j in seq_along(spec$children)) {
    walk(spec$children[[j]], names(spec$children)[[j]], records,
         as.numeric(seq_along(records)), seq_along(records))
  }
  out
}

plain_tables <- function(x) {
  lapply(unclass(x), function(df) {
    cols <- unclass(df)
    attr(cols, "row.names") <- NULL
    cols
  })
}

nested_shapes <- list(
  one_level = list(
    xml = '<set><a id="1"><t>x</t><au>p</au><au>q</au></a><a id="2"><t>y</t><au>r</au></a></set>',
    record = "a",
    spec = qel_table("a", c(id = "@id", t = "t"),
                     children = list(au = qel_table("au", c(name = "."))))),
  two_levels = list(
    xml = paste0('<set><a id="1"><au n="p"><af>x</af><af>y</af></au>',
                 '<au n="q"/></a><a id="2"><au n="r"><af>z</af></au></a></set>'),
    record = "a",
    spec = qel_table("a", c(id = "@id"), children = list(
      au = qel_table("au", c(n = "@n"), children = list(
        af = qel_table("af", c(af = "."))))))),
  optional_children = list(
    xml = '<set><a id="1"/><a id="2"><k>u</k></a><a id="3"/></set>',
    record = "a",
    spec = qel_table("a", c(id = "@id"),
                     children = list(k = qel_table("k", c(k = "."))))),
  empty_children = list(
    xml = '<set><a id="1"><k/><k></k><k v="w"/></a></set>',
    record = "a",
    spec = qel_table("a", c(id = "@id"),
                     children = list(k = qel_table("k", c(k = ".", v = "@v"))))),
  mixed_content = list(
    xml = '<set><a><t>An <i>old</i> tale</t><p>one <b>b</b></p><p>two</p></a></set>',
    record = "a",
    spec = qel_table("a", c(t = "t", i = "t/i"),
                     children = list(p = qel_table("p", c(p = ".", b = "b"))))),
  namespaces = list(
    xml = paste0('<feed xmlns="urn:a" xmlns:m="urn:m"><entry><m:th url="u1"/>',
                 '<m:th url="u2"/><title>T</title></entry><entry><title>S</title>',
                 '</entry></feed>'),
    record = "entry",
    ns = c(m = "urn:m"),
    spec = qel_table("entry", c(title = "title"),
                     children = list(th = qel_table("m:th", c(url = "@url"))))),
  attributes_only = list(
    xml = '<r><i a="1" b="2"><j c="3"/><j c="4"/></i><i a="5"/></r>',
    record = "i",
    spec = qel_table("i", c(a = "@a", b = "@b"),
                     children = list(j = qel_table("j", c(c = "@c"))))),
  several_depths = list(
    xml = paste0('<r><i id="1"><v>a</v></i><g><i id="2"><v>b</v>',
                 '<i id="3"><v>c</v></i></i></g><g><h><i id="4"/></h></g></r>'),
    record = "i",
    spec = qel_table("i", c(id = "@id"),
                     children = list(v = qel_table(".//v", c(v = ".")))))
)

sources <- function(xml) {
  path <- tempfile(fileext = ".xml")
  writeLines(xml, path, sep = "")
  gz <- tempfile(fileext = ".xml.gz")
  con <- gzfile(gz, "wb")
  writeLines(xml, con, sep = "")
  close(con)
  list(text = function() xml, path = function() path, gzip = function() gz,
       connection = function() file(path), raw = function() charToRaw(xml),
       document = function() qel_read(xml))
}

test_that("explicit specs give the tables computed node by node, from every source and chunk size", {
  for (case in names(nested_shapes)) {
    sh <- nested_shapes[[case]]
    doc <- qel_read(sh$xml)
    expected <- oracle_tables(doc, sh$record, sh$spec, ns = sh$ns)
    for (src in names(sources(sh$xml))) {
      x <- sources(sh$xml)[[src]]()
      got <- qel_tables(x, sh$record, sh$spec, ns = sh$ns)
      # An unopened connection stays the caller's to close.
      if (inherits(x, "connection")) close(x)
      expect_s3_class(got, "qel_tables")
      expect_identical(plain_tables(got), expected, info = paste(case, src))
    }
    for (chunk in c(1L, 7L, 1000L)) {
      parts <- list()
      counts <- qel_tables(sh$xml, sh$record, sh$spec, ns = sh$ns,
                           chunk = chunk, callback = function(t) {
        expect_lte(nrow(t$records), chunk)
        parts[[length(parts) + 1L]] <<- plain_tables(t)
      })
      bound <- lapply(names(expected), function(nm) {
        tabs <- lapply(parts, `[[`, nm)
        cols <- lapply(names(tabs[[1]]), function(col) {
          v <- unlist(lapply(tabs, `[[`, col), use.names = FALSE)
          if (is.null(v)) tabs[[1]][[col]] else v
        })
        names(cols) <- names(tabs[[1]])
        cols
      })
      names(bound) <- names(expected)
      expect_identical(bound, expected, info = paste(case, "chunk", chunk))
      expect_equal(unname(counts), unname(vapply(expected, function(t) length(t[[1]]), 1)),
                   info = paste(case, "chunk", chunk))
    }
  }
})

test_that("chunks larger than the engine's hand-over are cut exactly at chunk boundaries", {
  # 6,500 records with 0-3 children each: chunks of 2,500 and 1,500 records
  # are gathered from several smaller hand-overs, and a fault leaves the
  # records gathered for an unfinished chunk in the condition.
  recs <- vapply(seq_len(6500), function(i) {
    sprintf("<r id='%d'>%s</r>", i, strrep(sprintf("<a>%d</a>", i), i %% 4))
  }, "")
  good <- paste0("<d>", paste(recs, collapse = ""), "</d>")
  bad <- paste0("<d>", paste(recs, collapse = ""), "<bad></d>")
  spec <- c(id = "@id")
  kids <- list(a = qel_table("a", c(v = ".")))
  whole <- qel_tables(good, "r", spec, kids)
  slice <- function(from, to) {
    ids <- whole$records$.id[from:to]
    list(records = whole$records[from:to, , drop = FALSE],
         a = whole$a[whole$a$.parent %in% ids, , drop = FALSE])
  }
  for (chunk in c(1500L, 2500L)) {
    for (input in c("good", "bad")) {
      got <- list()
      err <- tryCatch(qel_tables(get(input), "r", spec, kids, chunk = chunk,
                                 callback = function(t) got[[length(got) + 1L]] <<- t),
                      qel_parse_error = function(e) e)
      starts <- seq(1, 6500, by = chunk)
      full <- if (input == "good") starts else starts[starts + chunk - 1 <= 6500]
      info <- paste(input, chunk)
      expect_length(got, length(full))
      for (k in seq_along(full)) {
        want <- slice(full[[k]], min(full[[k]] + chunk - 1, 6500))
        expect_identical(plain_tables(got[[k]]), plain_tables(want),
                         info = paste(info, k))
      }
      if (input == "bad") {
        expect_s3_class(err, "qel_parse_error")
        rest <- slice(length(full) * chunk + 1, 6500)
        expect_identical(err$tables$records$.id, rest$records$.id, info = info)
        expect_identical(err$tables$a$v, rest$a$v, info = info)
      }
    }
  }
})

test_that("key columns are copied into every descendant table", {
  sh <- nested_shapes$two_levels
  got <- qel_tables(sh$xml, "a", sh$spec, key = "id")
  expect_identical(names(got$au), c(".id", ".parent", "id", "n"))
  expect_identical(got$au$id, c("1", "1", "2"))
  expect_identical(got$af$id, c("1", "1", "2"))
  joined <- merge(got$records, got$au, by.x = ".id", by.y = ".parent")
  expect_identical(joined$id.x, joined$id.y)
})

test_that("types apply per table, list columns keep every match, chunks agree on types", {
  xml <- paste0('<r>', paste0('<i n="', 1:9, '"><d>2024-01-0', 1:9,
                              '</d><s>', 1:9, '</s><s>0</s></i>',
                              collapse = ""), '</r>')
  spec <- qel_table("i", c(n = "@n"), types = c(n = "integer"),
    children = list(d = qel_table("d", c(d = "."), types = "guess")))
  got <- qel_tables(xml, "i", spec)
  expect_type(got$records$n, "integer")
  expect_s3_class(got$d$d, "Date")
  spec2 <- qel_table("i", c(n = "@n", s = "s"), multiple = "s",
                     types = c(s = "integer"))
  got2 <- qel_tables(xml, "i", spec2)
  expect_identical(got2$records$s[[3]], c(3L, 0L))
  seen <- list()
  qel_tables(xml, "i", spec, chunk = 4, callback = function(t) {
    seen[[length(seen) + 1L]] <<- class(t$d$d)
  })
  expect_true(all(vapply(seen, identical, TRUE, "Date")))
})

test_that("a fault mid-file keeps the tables of every record before it", {
  xml <- paste0('<set><a id="1"><k>x</k></a><a id="2"><k>y</k><k>z</k></a>',
                '<a id="3"><k>w</k></a><a id="4"><k>v</oops></a></set>')
  spec <- qel_table("a", c(id = "@id"), children = list(k = qel_table("k", c(k = "."))))
  err <- expect_error(qel_tables(xml, "a", spec), class = "qel_parse_error")
  expect_identical(err$tables$records$id, c("1", "2", "3"))
  expect_identical(err$tables$k$k, c("x", "y", "z", "w"))
  expect_identical(err$tables$k$.parent, c(1, 2, 2, 3))
  delivered <- list()
  err <- expect_error(qel_tables(xml, "a", spec, chunk = 2, callback = function(t) {
    delivered[[length(delivered) + 1L]] <<- t
  }), class = "qel_parse_error")
  expect_length(delivered, 1)
  expect_identical(delivered[[1]]$records$id, c("1", "2"))
  expect_identical(err$tables$records$id, "3")
  expect_identical(err$tables$records$.id, 3)
  expect_identical(err$tables$k$.parent, 3)
  # Automatic tables keep them too (ids guessed integer from the sample).
  err <- expect_error(qel_tables(xml, "a"), class = "qel_parse_error")
  expect_identical(err$tables$records$id, 1:3)
})

test_that("bad table layouts are argument errors naming the culprit, before any input is read", {
  bad_input <- "<never-read"
  ok_child <- list(k = qel_table("k", "."))
  cases <- list(
    list(args = list(fields = "@id", children = list(k = qel_table("/set/a/k", "."))),
         arg = "children", text = "absolute"),
    list(args = list(fields = "@id", children = list(k = qel_table("k/@v", "."))),
         arg = "children", text = "attributes or text"),
    list(args = list(fields = "@id", children = list(k = qel_table("k/text()", "."))),
         arg = "children", text = "attributes or text"),
    list(args = list(fields = "@id", children = list(k = qel_table("count(k)", "."))),
         arg = "children", text = "node-set"),
    list(args = list(fields = "@id", children = list(k = qel_table("k[", "."))),
         arg = "children", text = "valid XPath"),
    list(args = list(fields = "@id", children = list(
      k = qel_table("k", ".", children = list(k = qel_table("j", "."))))),
      arg = "children", text = "`k`"),
    list(args = list(fields = "@id", children = list(records = qel_table("k", "."))),
         arg = "children", text = "`records`"),
    list(args = list(fields = c(.x = "@id"), children = ok_child),
         arg = "fields", text = "`.x`"),
    list(args = list(fields = c(id = "@id"), children = ok_child, key = "nope"),
         arg = "key", text = "`nope`"),
    list(args = list(fields = qel_table("a", c(id = "@id"), multiple = "zz")),
         arg = "multiple", text = "`zz`"),
    list(args = list(fields = qel_table("a", c(n = "count(k)"), multiple = "n")),
         arg = "multiple", text = "`n`"),
    list(args = list(infer = 0), arg = "infer", text = "infer"),
    list(args = list(infer = 2.5), arg = "infer", text = "infer")
  )
  for (case in cases) {
    err <- expect_error(do.call(qel_tables, c(list(bad_input, "a"), case$args)),
                        class = "qel_error_argument")
    expect_identical(err$argument, case$arg)
    expect_match(conditionMessage(err), case$text, fixed = TRUE)
  }
  # In automatic mode, key is checked once the spec is inferred.
  err <- expect_error(qel_tables('<r><a id="1"/></r>', "a", key = "nope"),
                      class = "qel_error_argument")
  expect_identical(err$argument, "key")
})

test_that("records, documents and node sets agree; a node set's nodes are its records", {
  sh <- nested_shapes$several_depths
  doc <- qel_read(sh$xml)
  streamed <- qel_tables(sh$xml, "i", sh$spec)
  expect_identical(plain_tables(qel_tables(doc, "i", sh$spec)),
                   plain_tables(streamed))
  set <- qel_xpath(doc, "//i[@id = '2' or @id = '4']")
  got <- qel_tables(set, fields = sh$spec)
  expect_identical(got$records$id, c("2", "4"))
  expect_identical(got$v$v, c("b", "c"))
})

test_that("a node set in any order gives each record once, in document order", {
  doc <- qel_read(paste0('<s><r id="1"/><r id="2"><k>a</k><r id="x"/></r>',
                         '<r id="3"><k>b</k><k>c</k></r></s>'))
  all <- qel_xpath(doc, "//r")
  top <- qel_xpath(doc, "/s/r")
  spec <- qel_table(".", c(id = "@id"),
                    children = list(k = qel_table("k", c(k = "."))))
  orders <- list(as_is = top, reversed = rev(top), shuffled = top[c(2, 3, 1)],
                 repeated = c(top, top[2]), nested_reversed = rev(all),
                 nested_shuffled = all[c(3, 4, 1, 2)])
  for (case in names(orders)) {
    got <- qel_tables(orders[[case]], fields = spec)
    expect_identical(got$records$id, c("1", "2", "3"), info = case)
    expect_identical(got$k$k, c("a", "b", "c"), info = case)
    expect_identical(got$k$.parent, c(2, 3, 3), info = case)
    auto <- qel_tables(orders[[case]])
    expect_identical(auto$records$id, 1:3, info = case)
  }
})

# ---------------------------------------------------------------------------
# Automatic tables
# ---------------------------------------------------------------------------

test_that("inference makes child tables of repeats and columns of attributes and texts", {
  xml <- paste0(
    '<set><art id="1" lang="en"><title>An <i>old</i> tale</title>',
    '<journal><name>J</name><issn type="p">1</issn></journal>',
    '<authors><author id="p"><name>Ada</name><aff>X</aff><aff>Y</aff></author>',
    '<author id="q"><name>Bob</name></author></authors>',
    '<kw>a</kw><kw>b</kw></art>',
    '<art id="2"><title>New</title></art></set>')
  got <- qel_tables(xml, "art")
  spec <- attr(got, "spec")
  expect_s3_class(spec, "qel_table")
  expect_identical(names(got), c("records", "author", "aff", "kw", ".unplaced"))
  # Columns by their shortest unique path; types guessed from the sample.
  expect_identical(names(got$records),
                   c(".id", "id", "lang", "title", "name", "type", "issn"))
  expect_identical(got$records$id, 1:2)
  expect_identical(got$records$issn, c(1L, NA))
  expect_identical(got$records$title, c("An old tale", "New"))
  expect_identical(got$author$name, c("Ada", "Bob"))
  expect_identical(got$aff$.parent, c(1, 1))
  expect_identical(got$kw$kw, c("a", "b"))
  expect_identical(spec$children$author$path, "authors/author")
  # The printed spec is code that gives the same tables back.
  code <- paste(capture.output(print(spec)), collapse = "\n")
  again <- qel_tables(xml, "art", eval(parse(text = code)))
  expect_identical(plain_tables(again)[1:4], plain_tables(got)[1:4])
  expect_identical(plain_tables(qel_tables(xml, "art", spec))[1:4],
                   plain_tables(got)[1:4])
  expect_snapshot(print(spec))
  expect_snapshot(print(got))
})

# Attributes and text values of records, counted on the tree: attributes of
# elements that are not below an element with text of its own, and
# elements with text of their own that are not below one.
count_values <- function(doc, record) {
  els <- qel_xpath(doc, sprintf("//%s[not(ancestor::%s)]/descendant-or-self::*",
                                record, record))
  own <- qel_xpath_lgl(els, "boolean(text()[normalize-space()])")
  under <- qel_xpath_lgl(els, "boolean(ancestor::*[text()[normalize-space()]])")
  attrs <- qel_xpath_num(els, "count(@*)")
  sum(attrs[!under]) + sum(own & !under)
}

count_cells <- function(tabs) {
  total <- 0
  for (nm in names(tabs)) {
    df <- tabs[[nm]]
    cols <- setdiff(names(df), c(".id", ".parent", ".record", "path"))
    if (nm == ".unplaced") {
      total <- total + nrow(df)
      next
    }
    for (col in cols) total <- total + sum(!is.na(df[[col]]) & nzchar(df[[col]]))
  }
  total
}

test_that("every attribute and text value lands in exactly one cell, whatever the sample saw", {
  set.seed(26)
  word <- function() paste(sample(letters, 3), collapse = "")
  one_record <- function(i) {
    au <- vapply(seq_len(sample(0:3, 1)), function(j) {
      aff <- paste0(rep(sprintf('<aff ref="%s">%s</aff>', word(), word()),
                        sample(0:2, 1)), collapse = "")
      extra <- if (runif(1) < 0.3) sprintf('<orcid>%s</orcid>', word()) else ""
      sprintf('<author id="%s"><name>%s</name>%s%s</author>', word(), word(),
              aff, extra)
    }, character(1))
    title <- if (runif(1) < 0.5) sprintf("<title>%s <i>%s</i></title>", word(), word())
             else sprintf("<title>%s</title>", word())
    second <- if (runif(1) < 0.2) sprintf('<journal n="%s">%s</journal>', word(), word()) else ""
    new <- if (runif(1) < 0.2) sprintf('<note k="%s">%s<em>%s</em></note>', word(), word(), word()) else ""
    sprintf('<rec id="%d">%s<journal n="%s">%s</journal>%s<authors>%s</authors>%s</rec>',
            i, title, word(), word(), second, paste(au, collapse = ""), new)
  }
  xml <- paste0("<set>", paste(vapply(1:60, one_record, ""), collapse = ""), "</set>")
  doc <- qel_read(xml)
  expected <- count_values(doc, "rec")
  for (infer in c(1L, 3L, 1000L)) {
    got <- withCallingHandlers(qel_tables(xml, "rec", infer = infer),
      qel_warning_unplaced = function(w) {
        expect_gt(w$count, 0)
        invokeRestart("muffleWarning")
      })
    expect_identical(count_cells(got), expected, info = paste("infer", infer))
    # A small sample misses repeats and rare paths, so some values move.
    if (infer == 1L) expect_gt(nrow(got$.unplaced), 0)
  }
  # From a document, inference sees every record, so nothing is unplaced.
  got <- expect_no_warning(qel_tables(doc, "rec"))
  expect_identical(nrow(got$.unplaced), 0L)
  expect_identical(count_cells(got), expected)
})

# Cells and unplaced rows per record: child rows are traced up their
# .parent links to the record they belong to.
cells_per_record <- function(tabs, n_records) {
  spec <- attr(tabs, "spec")
  rec <- list(records = tabs$records$.id)
  trace <- function(tab, name) {
    for (i in seq_along(tab$children)) {
      nm <- names(tab$children)[[i]]
      rec[[nm]] <<- rec[[name]][match(tabs[[nm]]$.parent, tabs[[name]]$.id)]
      trace(tab$children[[i]], nm)
    }
  }
  trace(spec, "records")
  out <- numeric(n_records)
  for (nm in names(rec)) {
    df <- tabs[[nm]]
    cols <- setdiff(names(df), c(".id", ".parent"))
    filled <- numeric(nrow(df))
    for (col in cols) filled <- filled + (!is.na(df[[col]]) & nzchar(df[[col]]))
    add <- tapply(filled, factor(rec[[nm]], levels = seq_len(n_records)), sum)
    out <- out + ifelse(is.na(add), 0, add)
  }
  un <- table(factor(tabs$.unplaced$.record, levels = seq_len(n_records)))
  as.numeric(out + as.numeric(un))
}

# Attributes and text values of each record, counted on the tree as
# count_values() does.
values_per_record <- function(doc, record) {
  recs <- qel_xpath(doc, paste0("//", record))
  vapply(seq_along(recs), function(i) {
    els <- qel_xpath(recs[i], "descendant-or-self::*")
    own <- qel_xpath_lgl(els, "boolean(text()[normalize-space()])")
    under <- qel_xpath_lgl(els, "boolean(ancestor::*[text()[normalize-space()]])")
    attrs <- qel_xpath_num(els, "count(@*)")
    sum(attrs[!under]) + sum(own & !under)
  }, numeric(1))
}

test_that("every value of every record lands once in random documents, whatever had text where", {
  # Small random records where one element has text of its own in some
  # records and only children or attributes in others, the case that used
  # to lose attributes below and merge child texts into one cell; then the
  # same with names in namespaces (two prefixes of one URI, one local name
  # in two namespaces), which used to give one value two columns.
  set.seed(34)
  word <- function() paste(sample(letters, 2), collapse = "")
  plain <- list(
    root = "<set>", elements = c("a", "b", "c"),
    attrs = function() sample(c("x", "y"), sample(0:2, 1, prob = c(0.5, 0.3, 0.2))))
  spaced <- list(
    root = '<set xmlns:p="urn:u" xmlns:r="urn:u" xmlns:q="urn:q">',
    elements = c("a", "b", "p:a", "r:a", "q:a", "q:b"),
    # Distinct expanded names only: x, {urn:u}x under either prefix, {urn:q}x.
    attrs = function() sample(c("x", sample(c("p:x", "r:x"), 1), "q:x"),
                              sample(0:2, 1, prob = c(0.5, 0.3, 0.2))))
  element <- function(depth, names) {
    name <- sample(names$elements, 1)
    attrs <- names$attrs()
    open <- paste0("<", name, paste0(sprintf(' %s="%s"', attrs,
      vapply(attrs, function(a) word(), "")), collapse = ""), ">")
    kids <- if (depth < 3) vapply(seq_len(sample(0:3, 1)),
                                  function(k) element(depth + 1, names), "") else character()
    text <- function() {
      u <- runif(1)
      if (u < 0.35) word() else if (u < 0.45) " " else ""
    }
    body <- paste0(text(), paste0(kids, text(), collapse = ""))
    paste0(open, body, "</", name, ">")
  }
  record <- function(names) {
    own <- if (runif(1) < 0.4) word() else ""
    id <- if (runif(1) < 0.5) sprintf(' id="%s"', word()) else ""
    paste0("<r", id, ">", own,
           paste(vapply(seq_len(sample(0:3, 1)), function(k) element(1, names), ""),
                 collapse = ""), "</r>")
  }
  for (names in list(plain, spaced)) {
    hit <- 0
    for (d in 1:300) {
      xml <- paste0(names$root, paste(replicate(sample(1:5, 1), record(names)),
                                      collapse = ""), "</set>")
      doc <- qel_read(xml)
      want <- values_per_record(doc, "r")
      for (infer in c(1L, 1000L)) {
        got <- suppressWarnings(qel_tables(xml, "r", infer = infer))
        have <- unname(cells_per_record(got, length(want)))
        if (!identical(have, want)) {
          hit <- hit + 1
          if (hit <= 3) fail(paste0("infer ", infer, ": ", xml, "\n cells ",
                                    paste(have, collapse = " "), "; values ",
                                    paste(want, collapse = " ")))
        }
      }
    }
    expect_identical(hit, 0, info = names$root)
  }
})

test_that("an element that later has text of its own takes what the sample saw below it", {
  # The sample (record 1) makes n_em a column and k a child table; in record
  # 2, <n> has text of its own, so its whole string value is unplaced and
  # nothing below it (attributes included) lands a second time.  In record 3
  # the first match of n/em is inside text, so the later one is a second
  # match, unplaced.
  xml <- paste0(
    '<s><r id="1"><n><em a="p">x</em><k>a</k><k>b</k></n></r>',
    '<r id="2"><n>text <em a="q">y</em><k>c</k><k>d</k></n></r>',
    '<r id="3"><n>t<em>z</em></n><n><em>w</em></n></r></s>')
  got <- suppressWarnings(qel_tables(xml, "r", infer = 1))
  expect_identical(names(got$records), c(".id", "id", "a", "em"))
  expect_identical(got$records$em, c("x", NA, NA))
  expect_identical(got$records$a, c("p", NA, NA))
  expect_identical(got$k$.parent, c(1, 1))
  expect_identical(got$.unplaced$path, c("n", "n", "n/em"))
  expect_identical(got$.unplaced$value, c("text ycd", "tz", "w"))
  expect_identical(count_cells(got), count_values(qel_read(xml), "r"))
})

test_that("a file sampled for automatic tables is read again from its start", {
  # The sample stops after the first record; the tables must still see every
  # record of the file, plain or compressed, as they do from text.
  xml <- paste0("<s>", paste(sprintf("<r id='%d'><v>%d</v><v>x</v></r>", 1:300, 1:300),
                             collapse = ""), "</s>")
  path <- withr::local_tempfile(fileext = ".xml")
  gz <- withr::local_tempfile(fileext = ".xml.gz")
  writeLines(xml, path, sep = "")
  con <- gzfile(gz, "wb")
  writeLines(xml, con, sep = "")
  close(con)
  want <- qel_tables(xml, "r", infer = 1)
  expect_identical(nrow(want$records), 300L)
  for (x in c(path, gz)) {
    got <- qel_tables(x, "r", infer = 1)
    expect_identical(plain_tables(got), plain_tables(want), info = x)
    expect_identical(attr(got, "spec"), attr(want, "spec"), info = x)
  }
})

test_that("values the sample did not show go to .unplaced with a warning", {
  xml <- paste0('<s><r id="1"><t>a</t></r><r id="2"><t>b</t><t>c</t>',
                '<u x="1">d</u></r></s>')
  w <- expect_warning(got <- qel_tables(xml, "r", infer = 1),
                      class = "qel_warning_unplaced")
  expect_identical(w$count, 3)
  expect_identical(got$.unplaced$.record, c(2, 2, 2))
  expect_identical(got$.unplaced$path, c("t", "u/@x", "u"))
  expect_identical(got$.unplaced$value, c("c", "1", "d"))
  expect_identical(got$records$t, c("a", "b"))
})

test_that("unplaced values say where they stood, so OpenStreetMap tags pair back by position", {
  # The first two nodes have at most one tag: inferred from them, a tag is
  # flattened into the record and the others of nodes 3 and 4 are unplaced.
  osm <- '<osm>
  <node id="1" lat="51.5"><tag k="amenity" v="cafe"/></node>
  <node id="2" lat="51.6"/>
  <node id="3" lat="51.7"><tag k="name" v="Mill"/>
    <tag k="shop" v="bakery"/><!-- open --><tag k="opening_hours" v="Mo-Fr"/></node>
  <node id="4" lat="51.8"><tag k="highway" v="stop"/><tag k="ref" v="7"/></node>
</osm>'
  path <- tempfile(fileext = ".osm")
  on.exit(unlink(path), add = TRUE)
  writeLines(osm, path)
  doc <- qel_read(osm)
  tags <- qel_find(doc, "tag")
  want_pairs <- data.frame(node = as.integer(qel_attr(qel_parent(tags), "id")),
                           k = qel_attr(tags, "k"), v = qel_attr(tags, "v"))
  runs <- list()
  for (threads in c(TRUE, FALSE)) {
    withr::local_options(qelml.threads = threads)
    for (src in c("text", "file")) {
      x <- if (src == "text") osm else path
      expect_warning(got <- qel_tables(x, "node", infer = 2),
                     class = "qel_warning_unplaced")
      runs[[paste(threads, src)]] <- got
      chunked <- list()
      suppressWarnings(qel_tables(x, "node", infer = 2, chunk = 1,
        callback = function(t) chunked[[length(chunked) + 1L]] <<- t$.unplaced))
      expect_identical(do.call(rbind, chunked), got$.unplaced,
                       info = paste(threads, src))
    }
  }
  for (got in runs[-1]) expect_identical(got, runs[[1]])
  got <- runs[[1]]
  un <- got$.unplaced
  expect_identical(names(un), c(".record", ".table", ".parent", ".position",
                                "path", "value"))
  expect_identical(unique(un$.table), "records")
  expect_identical(un$.parent, un$.record)
  # Node 3: node 1, tags 2 to 4; its first tag is placed.
  expect_identical(un$.position, c(3, 3, 4, 4, 3, 3))
  k <- un[un$path == "tag/@k", ]
  v <- un[un$path == "tag/@v", ]
  pairs <- merge(k, v, by = c(".record", ".position"))
  # The placed first tag and the unplaced others, back in document order.
  rec <- got$records
  placed <- data.frame(node = rec$id, position = 2, k = rec$k, v = rec$v)
  placed <- placed[!is.na(placed$k), ]
  rest <- data.frame(node = rec$id[match(pairs$.record, rec$.id)],
                     position = pairs$.position, k = pairs$value.x,
                     v = pairs$value.y)
  all_pairs <- rbind(placed, rest)
  all_pairs <- all_pairs[order(all_pairs$node, all_pairs$position), ]
  expect_identical(`rownames<-`(all_pairs[c("node", "k", "v")], NULL), want_pairs)

  # Under a child table's row: the table's name and the row's .id.
  sets <- '<s><c id="a"><node id="1"><tag k="x" v="1"/></node><node id="2"/></c>
    <c id="b"><node id="3"/><node id="4"><tag k="y" v="2"/><tag k="z" v="3"/></node></c></s>'
  expect_warning(got <- qel_tables(sets, "c", infer = 1),
                 class = "qel_warning_unplaced")
  un <- got$.unplaced
  expect_identical(un$.table, c("node", "node"))
  expect_identical(un$.parent, c(4, 4))
  expect_identical(un$.record, c(2, 2))
  expect_identical(un$.position, c(5, 5))
  expect_identical(un$value, c("z", "3"))
  expect_identical(got$node$.id[got$node$.parent == 2], c(3, 4))
})

test_that("automatic tables of every nested shape agree across sources and chunks and place every value once", {
  for (case in names(nested_shapes)) {
    sh <- nested_shapes[[case]]
    doc <- qel_read(sh$xml)
    want <- qel_tables(doc, sh$record, ns = sh$ns)
    expect_identical(count_cells(want), count_values(doc, sh$record), info = case)
    expect_identical(nrow(want$.unplaced), 0L, info = case)
    for (src in names(sources(sh$xml))) {
      x <- sources(sh$xml)[[src]]()
      got <- qel_tables(x, sh$record, ns = sh$ns)
      if (inherits(x, "connection")) close(x)
      expect_identical(plain_tables(got), plain_tables(want),
                       info = paste(case, src))
      expect_identical(attr(got, "spec"), attr(want, "spec"),
                       info = paste(case, src))
    }
    for (chunk in c(1L, 7L)) {
      parts <- list()
      qel_tables(sh$xml, sh$record, ns = sh$ns, chunk = chunk,
                 callback = function(t) parts[[length(parts) + 1L]] <<- t)
      rows <- vapply(names(want), function(nm) {
        sum(vapply(parts, function(p) nrow(p[[nm]]), 1L))
      }, 1)
      expect_identical(unname(rows), unname(vapply(want, nrow, 1)),
                       info = paste(case, "chunk", chunk))
    }
  }
})

test_that("automatic tables without records are empty, with a warning naming the nearest names", {
  xml <- paste0('<PubmedArticleSet><PubmedArticle><MedlineCitation>',
                '<PMID>1</PMID></MedlineCitation></PubmedArticle></PubmedArticleSet>')
  explicit <- qel_tables(xml, "PubMedArticle", qel_table("PubMedArticle"))
  for (src in c("text", "path", "gzip", "raw", "document")) {
    x <- sources(xml)[[src]]()
    w <- expect_warning(got <- qel_tables(x, "PubMedArticle"),
                        class = "qel_warning_no_records")
    expect_identical(w$record, "PubMedArticle", info = src)
    expect_identical(w$names[[1]], "PubmedArticle", info = src)
    expect_match(conditionMessage(w), "\"PubMedArticle\".*\"PubmedArticle\"",
                 info = src)
    expect_identical(names(got), c("records", ".unplaced"), info = src)
    expect_identical(plain_tables(got)$records, plain_tables(explicit)$records,
                     info = src)
    expect_identical(nrow(got$.unplaced), 0L, info = src)
    expect_identical(attr(got, "spec"), qel_table("PubMedArticle"), info = src)
  }
  # With a callback: no call, counts of zero, the same warning.
  calls <- 0
  expect_warning(n <- qel_tables(xml, "//PubMedArticle", chunk = 1,
                                 callback = function(t) calls <<- calls + 1),
                 class = "qel_warning_no_records")
  expect_identical(calls, 0)
  expect_identical(n[["records"]], 0)
  # A node set without elements.
  none <- qel_xpath(qel_read(xml), "//Nothing")
  expect_warning(got <- qel_tables(none), class = "qel_warning_no_records")
  expect_identical(nrow(got$records), 0L)
})

test_that("automatic tables on empty or malformed input give the parse error with the tables", {
  empty <- withr::local_tempfile(fileext = ".xml")
  file.create(empty)
  inputs <- list(raw = raw(0), file = empty, first = "<set><r><a></r></set>",
                 second = "<set><r id='1'><a>x</a></r><r><a></r></set>")
  for (case in names(inputs)) {
    x <- inputs[[case]]
    want <- tryCatch(qel_tables(x, "r", qel_table("r", c(id = "@id"))),
                     error = identity)
    got <- expect_error(qel_tables(x, "r"), class = "qel_error_invalid_xml",
                        info = case)
    expect_s3_class(got, "qel_parse_error")
    expect_identical(got[c("line", "column", "reason")],
                     want[c("line", "column", "reason")], info = case)
    expect_s3_class(got$tables, "qel_tables")
    expect_identical(nrow(got$tables$records), nrow(want$tables$records),
                     info = case)
  }
})

test_that("with namespaces each value of an automatic table has one column", {
  cases <- list(
    # Two prefixes of one URI are one attribute.
    one_uri_attributes = list(
      xml = '<set xmlns:p="urn:u" xmlns:r="urn:u"><rec p:k="1"/><rec r:k="2"/></set>',
      check = function(got) {
        expect_identical(names(got$records), c(".id", "k"))
        expect_identical(got$records$k, 1:2)
        expect_identical(attr(attr(got, "spec"), "ns"), c(p = "urn:u"))
      }),
    # ... and one element, here a child table.
    one_uri_elements = list(
      xml = paste0('<set xmlns:p="urn:u" xmlns:r="urn:u"><rec><p:x>1</p:x>',
                   '<p:x>2</p:x></rec><rec><r:x>3</r:x><r:x>4</r:x></rec></set>'),
      check = function(got) {
        expect_identical(names(got), c("records", "x", ".unplaced"))
        expect_identical(got$x$x, 1:4)
      }),
    # One local name in two namespaces at one path: each step is pinned.
    two_namespaces = list(
      xml = paste0('<set xmlns:q="urn:q"><rec><item>t<a>x</a></item></rec>',
                   '<rec><q:item><a>y</a></q:item></rec></set>'),
      check = function(got) {
        expect_identical(unname(attr(got, "spec")$fields),
                         c("item[namespace-uri()='']", "q:item/a"))
        expect_identical(got$records$item, c("tx", NA))
        expect_identical(got$records$a, c(NA, "y"))
      }),
    # A default namespace beside no namespace gets a prefix of its own.
    default_and_none = list(
      xml = paste0('<set><rec><a xmlns="urn:d">1</a></rec><rec><a>2</a>',
                   '<a xmlns="urn:d"><b>3</b></a></rec></set>'),
      check = function(got) {
        expect_identical(attr(attr(got, "spec"), "ns"), c(ns = "urn:d"))
        # a in urn:d has an element below it in the sample: character.
        expect_identical(got$records$a, c("1", NA))
        expect_identical(got$records$b, c(NA, 3L))
        expect_identical(got$records$a_1, c(NA, 2L))
      }),
    # Without a clash, a default namespace stays invisible.
    default_only = list(
      xml = '<set xmlns="urn:d"><rec><a>1</a></rec><rec><a>2</a></rec></set>',
      check = function(got) {
        expect_identical(unname(attr(got, "spec")$fields), "a")
        expect_identical(got$records$a, 1:2)
      })
  )
  for (case in names(cases)) {
    xml <- cases[[case]]$xml
    doc <- qel_read(xml)
    for (input in list(xml, doc)) {
      got <- expect_no_warning(qel_tables(input, "rec"))
      cases[[case]]$check(got)
      expect_identical(nrow(got$.unplaced), 0L, info = case)
      expect_identical(cells_per_record(got, nrow(got$records)),
                       values_per_record(doc, "rec"), info = case)
    }
  }
})

test_that("`ns` in automatic mode merges with the bindings of the inferred layout", {
  x <- paste0('<feed xmlns="urn:a" xmlns:m="urn:m"><entry><title>a</title>',
              '<m:thumb m:w="3"/></entry></feed>')
  want <- qel_tables(x, "entry")
  expect_identical(attr(attr(want, "spec"), "ns"), c(m = "urn:m"))
  expect_identical(want$records$w, 3L)
  for (input in list(x, qel_read(x))) {
    for (ns in list(c(m = "urn:m"), c(a = "urn:a", m = "urn:m"))) {
      got <- qel_tables(input, "entry", ns = ns)
      expect_identical(plain_tables(got), plain_tables(want))
    }
    got <- qel_tables(input, "a:entry", ns = c(a = "urn:a"))
    expect_identical(plain_tables(got), plain_tables(want))
    # One prefix for two URIs is refused, naming both.
    e <- expect_error(qel_tables(input, "entry", ns = c(m = "urn:other")),
                      class = "qel_error_argument")
    expect_identical(e$argument, "ns")
    expect_match(conditionMessage(e), "`m`.*\"urn:other\".*\"urn:m\"")
  }
})

test_that("a key in automatic mode renames the child columns of the same name", {
  # au/@id is named like the key: it takes its element's name in front,
  # which au/@au_id already has, so the later one takes a number.
  xml <- paste0('<s><a id="1"><au id="p"><af id="x"/><af id="y"/></au>',
                '<au id="q" au_id="z"/></a><a id="2"/></s>')
  for (input in list(xml, qel_read(xml))) {
    got <- qel_tables(input, "a", key = "id")
    expect_identical(names(got$au), c(".id", ".parent", "id", "au_id", "au_id_1"))
    expect_identical(got$au$id, c(1L, 1L))
    expect_identical(got$au$au_id, c("p", "q"))
    expect_identical(got$au$au_id_1, c(NA, "z"))
    expect_identical(names(got$af), c(".id", ".parent", "id", "af_id"))
    expect_identical(got$af$af_id, c("x", "y"))
    # The layout names the columns so, and gives the same tables back.
    spec <- attr(got, "spec")
    expect_identical(names(spec$children$au$fields), c("au_id", "au_id_1"))
    expect_identical(unname(spec$children$au$fields), c("@id", "@au_id"))
    again <- qel_tables(input, "a", spec, key = "id")
    expect_identical(plain_tables(again)[1:3], plain_tables(got)[1:3])
  }
  # Without a key nothing is renamed.
  expect_identical(names(qel_tables(xml, "a")$au), c(".id", ".parent", "id", "au_id"))
})

test_that("records with predicates follow the streams' nesting rule", {
  xml <- paste0('<r><i k="n" id="1"><i k="y" id="2"><i k="y" id="3"/></i></i>',
                '<i k="y" id="4"><i k="y" id="5"/></i><i id="6"/></r>')
  for (record in c("i[@k='y']", "i[@k]", "i")) {
    streamed <- qel_stream(xml, record, c(id = "@id"))
    got <- qel_tables(xml, record, c(id = "@id"),
                      children = list(sub = qel_table("i", c(id = "@id"))))
    expect_identical(got$records$id, streamed$id, info = record)
    expect_identical(qel_tables(xml, record, c(id = "@id"), chunk = 1,
                                callback = function(t) NULL)[["records"]],
                     length(streamed$id) + 0, info = record)
  }
  expect_identical(qel_tables(xml, "i[@k='y']", c(id = "@id"))$records$id,
                   c("2", "4"))
})

test_that("a chunk whose values do not read as the guessed type delivers them as character", {
  xml <- paste0("<r>", paste0('<i n="', c(1:4, "x", 6), '"><k>', c(1:4, "x", 6),
                              "</k></i>", collapse = ""), "</r>")
  spec <- qel_table("i", c(n = "@n"), types = "guess",
                    children = list(k = qel_table("k", c(k = "."), types = "guess")))
  classes <- list()
  expect_warning(
    qel_tables(xml, "i", spec, key = "n", chunk = 2, callback = function(t) {
      classes[[length(classes) + 1L]] <<- c(class(t$records$n), class(t$k$n),
                                            class(t$k$k))
    }), class = "qel_warning_type")
  expect_identical(classes[[1]], rep("integer", 3))
  expect_identical(classes[[3]], rep("character", 3))
})

# ---------------------------------------------------------------------------
# Names and types of automatic tables
# ---------------------------------------------------------------------------

test_that("automatic tables take their element's name, made unique by the nearest ancestor that tells them apart", {
  # Trackpoints under the activity's track, under each lap's track and
  # under a course's track: the track above them all is alike, so the
  # ancestor above it names them.
  tcx <- '<acts><activity id="7">
    <track><trackpoint t="1" hr="120"/><trackpoint t="2" hr="121"/></track>
    <lap n="1"><track><trackpoint t="3" hr="130"/><trackpoint t="4" hr="131"/></track></lap>
    <lap n="2"><track/></lap>
    <course><track><trackpoint t="5"/><trackpoint t="6"/></track></course>
  </activity></acts>'
  gpx <- '<gpx><trk><name>a</name>
    <trkseg><trkpt lat="1.5" lon="2"/><trkpt lat="1.6" lon="2.1"/></trkseg>
    <trkseg><trkpt lat="1.7" lon="2.2"/></trkseg></trk>
    <rte><rtept lat="3" lon="4"/><rtept lat="3.1" lon="4.1"/>
      <trkseg><trkpt lat="9" lon="9"/><trkpt lat="9.5" lon="9"/></trkseg><trkseg/></rte></gpx>'
  cases <- list(
    tcx = list(xml = tcx, record = "activity",
               tables = c("records", "trackpoint", "lap", "lap_trackpoint",
                          "course_trackpoint", ".unplaced")),
    # Tables named like the record table or alike under two parents.
    gpx = list(xml = gpx, record = "gpx",
               tables = c("records", "trkseg", "trkpt", "rtept", "rte_trkseg",
                          "rte_trkpt", ".unplaced")))
  for (case in names(cases)) {
    cs <- cases[[case]]
    for (input in list(cs$xml, qel_read(cs$xml))) {
      got <- expect_no_warning(qel_tables(input, cs$record))
      expect_identical(names(got), cs$tables, info = case)
      expect_identical(count_cells(got), count_values(qel_read(cs$xml), cs$record),
                       info = case)
    }
  }
  got <- qel_tables(tcx, "activity")
  expect_identical(got$lap_trackpoint$t, 3:4)
  expect_identical(got$lap_trackpoint$.parent, c(1, 1))
  expect_identical(got$course_trackpoint$t, 5:6)
  expect_identical(attr(got, "spec")$children$lap$children$lap_trackpoint$path,
                   "track/trackpoint")
  got <- qel_tables(gpx, "gpx")
  expect_identical(got$rte_trkpt$lat, c(9, 9.5))
  expect_identical(got$rte_trkpt$.parent, c(1, 1))
  # An element named like the record table takes its parent's name.
  xml <- '<s><r><records>1</records><records>2</records></r></s>'
  got <- qel_tables(xml, "r")
  expect_identical(names(got), c("records", "r_records", ".unplaced"))
  expect_identical(got$r_records$records, 1:2)
  # A record path without an element name (a node set, a wildcard) names
  # the record "record".
  for (got in list(qel_tables(qel_xpath(qel_read(xml), "//r")),
                   qel_tables(xml, "*[records]"))) {
    expect_identical(names(got), c("records", "record_records", ".unplaced"))
  }
})

test_that("columns are named by their shortest unique path suffix, key columns counted", {
  xml <- paste0('<s><r id="1"><a><id>2</id><b id="3"/></a><c><b id="4"/></c>',
                '<d lang="en"><title>T</title></d><title>U</title>',
                '<au id="p"><aff id="x"/><x><id>5</id></x></au>',
                '<au id="q"/></r></s>')
  cases <- list(
    # @id is a suffix of every other id, so they grow until they differ.
    no_key = list(key = NULL,
      records = c(id = "@id", a_id = "a/id", a_b_id = "a/b/@id",
                  c_b_id = "c/b/@id", lang = "d/@lang", d_title = "d/title",
                  title = "title"),
      au = c(id = "@id", aff_id = "aff/@id", x_id = "x/id")),
    # With the key `id`, no child column is named id: au's own @id takes
    # its element's name in front.
    key = list(key = "id",
      records = c(id = "@id", a_id = "a/id", a_b_id = "a/b/@id",
                  c_b_id = "c/b/@id", lang = "d/@lang", d_title = "d/title",
                  title = "title"),
      au = c(au_id = "@id", aff_id = "aff/@id", x_id = "x/id")),
    # A key named like a longer suffix pushes that column further.
    key_suffix = list(key = c("id", "a_id"),
      records = c(id = "@id", a_id = "a/id", a_b_id = "a/b/@id",
                  c_b_id = "c/b/@id", lang = "d/@lang", d_title = "d/title",
                  title = "title"),
      au = c(au_id = "@id", aff_id = "aff/@id", x_id = "x/id")))
  for (case in names(cases)) {
    cs <- cases[[case]]
    got <- qel_tables(xml, "r", key = cs$key)
    spec <- attr(got, "spec")
    expect_identical(spec$fields, cs$records, info = case)
    expect_identical(spec$children$au$fields, cs$au, info = case)
    expect_identical(names(got$au), c(".id", ".parent", cs$key, names(cs$au)),
                     info = case)
    expect_false(anyDuplicated(names(got$au)) > 0, info = case)
  }
  # A child table's column clashing with a key only through its suffix.
  got <- qel_tables('<s><r id="1"><k><v id="2"/></k><k/></r></s>', "r", key = "id")
  expect_identical(names(got$k), c(".id", ".parent", "id", "v_id"))
  expect_identical(got$k$v_id, c(2L, NA))
})

test_that("automatic layouts guess types from their sample and print them as code that gives the same tables", {
  xml <- paste0('<s><r id="1" on="2024-01-02" ok="true" at="2024-01-02T03:04:05Z">',
                '<v>1.5</v><n>x</n><e a=""/><m>1<i>2</i></m></r>',
                '<r id="2" on="2024-01-03" ok="false" at="2024-01-03T00:00:00Z">',
                '<v>2</v><n>3</n><e a="1"/><m>3</m></r></s>')
  for (input in list(xml, qel_read(xml))) {
    got <- qel_tables(input, "r")
    spec <- attr(got, "spec")
    # A blank attribute value, mixed content and text stay character.
    expect_identical(spec$types, c(id = "integer", on = "date", ok = "logical",
                                   at = "datetime", v = "double"))
    rec <- got$records
    expect_identical(rec$id, 1:2)
    expect_identical(rec$on, as.Date(c("2024-01-02", "2024-01-03")))
    expect_identical(rec$ok, c(TRUE, FALSE))
    expect_s3_class(rec$at, "POSIXct")
    expect_identical(rec$v, c(1.5, 2))
    expect_identical(rec$n, c("x", "3"))
    expect_identical(rec$a, c("", "1"))
    expect_identical(rec$m, c("12", "3"))
    code <- paste(capture.output(print(spec)), collapse = "\n")
    expect_match(code, "types = c(", fixed = TRUE)
    again <- qel_tables(input, "r", eval(parse(text = code)))
    expect_identical(plain_tables(again)[1], plain_tables(got)[1])
  }
  # Named types replace the guessed ones of those record columns.
  got <- qel_tables(xml, "r", types = c(id = "character", n = "guess"))
  expect_identical(got$records$id, c("1", "2"))
  expect_identical(attr(got, "spec")$types[["n"]], "guess")
  expect_false("id" %in% names(attr(got, "spec")$types))
  e <- expect_error(qel_tables(xml, "r", types = c(nope = "integer")),
                    class = "qel_error_argument")
  expect_identical(e$argument, "types")
})

test_that("types = \"character\" gives all-text automatic tables", {
  xml <- paste0('<s><r id="1"><v>1.5</v><k n="1"/><k n="2"/></r>',
                '<r id="2"><v>2</v></r></s>')
  for (input in list(xml, qel_read(xml))) {
    got <- qel_tables(input, "r", types = "character")
    expect_identical(got$records$id, c("1", "2"))
    expect_identical(got$records$v, c("1.5", "2"))
    expect_identical(got$k$n, c("1", "2"))
    spec <- attr(got, "spec")
    expect_null(spec$types)
    expect_null(spec$children$k$types)
    # One type for every table is kept in the layout.
    guessed <- qel_tables(input, "r", types = "guess")
    expect_identical(attr(guessed, "spec")$children$k$types, "guess")
    expect_identical(guessed$k$n, 1:2)
  }
})

test_that("a later value that does not read as the sampled type is delivered as character, never lost", {
  # The sample (2 records) reads n as integer; record 5 has "x", record 6
  # a blank.
  vals <- c("1", "2", "3", "4", "x", " ", "7")
  xml <- paste0("<s>", paste0('<r n="', vals, '"><k>', seq_along(vals),
                              "</k><k>0</k></r>", collapse = ""), "</s>")
  path <- withr::local_tempfile(fileext = ".xml")
  writeLines(xml, path)
  for (input in list(xml, path)) {
    w <- expect_warning(got <- qel_tables(input, "r", infer = 2),
                        class = "qel_warning_type")
    expect_identical(w$column, "n")
    expect_identical(got$records$n, vals)
    expect_identical(got$k$k, as.integer(rbind(seq_along(vals), 0)))
    # Chunks: only those holding a value that does not read are character.
    classes <- character()
    warned <- 0
    withCallingHandlers(
      qel_tables(input, "r", infer = 2, chunk = 2, callback = function(t) {
        classes[[length(classes) + 1L]] <<- class(t$records$n)
      }),
      qel_warning_type = function(w) {
        warned <<- warned + 1
        invokeRestart("muffleWarning")
      })
    expect_identical(classes, c("integer", "integer", "character", "integer"))
    expect_identical(warned, 1)
    # The printed layout, passed back, follows the same rule.
    code <- paste(capture.output(print(attr(got, "spec"))), collapse = "\n")
    expect_warning(again <- qel_tables(input, "r", eval(parse(text = code))),
                   class = "qel_warning_type")
    expect_identical(plain_tables(again)[1:2], plain_tables(got)[1:2])
  }
})
