# Fixture: 0 document, r, a(id 1) with b "x", b "y", c; a(id 2) with b "z";
# a comment, a processing instruction and a text "tail".
xp_doc <- function() {
  qel_read(paste0(
    "<r><a id='1'><b>x</b><b>y</b><c/></a><a id='2'><b>z</b></a>",
    "<!--k--><?p d?>tail</r>"))
}

# Node sets as "name" for elements and "kind:text" for other nodes.
show_nodes <- function(set) {
  kind <- qel_kind(set)
  ifelse(kind == "element", qel_name(set),
         paste0(kind, ":", qel_text(set)))
}

test_that("node-set verbs select as XPath defines, per axis", {
  doc <- xp_doc()
  cases <- list(
    list("*", c("a", "a")),
    list("//b", c("b", "b", "b")),
    list("a[1]/following-sibling::node()",
         c("a", "comment:k", "pi:", "text:tail")),
    list("//c/ancestor::*", c("r", "a")),
    list("//c/preceding::*", c("b", "b")),
    list("(//b)[3]/preceding::b[1]/text()", "text:y"),
    list("//b[. = 'z']/..", "a"),
    list("//text()", c("text:x", "text:y", "text:z", "text:tail")),
    list("/r/a[@id = '2']/b | //c", c("c", "b")),
    list("/", character(0))
  )
  for (case in cases) {
    got <- qel_xpath(doc, case[[1]])
    if (case[[1]] == "/") {
      expect_identical(qel_kind(got), "document")
    } else {
      expect_identical(show_nodes(got), case[[2]], label = case[[1]])
    }
  }
})

test_that("typed verbs give string(), number() and boolean() per node", {
  doc <- xp_doc()
  a <- qel_xpath(doc, "a")
  cases <- list(
    list(qel_xpath_chr, "@id", c("1", "2")),
    list(qel_xpath_chr, "b", c("x", "z")),
    list(qel_xpath_chr, "b[2]", c("y", NA)),
    list(qel_xpath_chr, "c", c("", NA)),
    list(qel_xpath_chr, "name()", c("a", "a")),
    list(qel_xpath_chr, "concat(@id, ':', count(b))", c("1:2", "2:1")),
    list(qel_xpath_chr, "count(b) > 1", c("true", "false")),
    list(qel_xpath_num, "count(b)", c(2, 1)),
    list(qel_xpath_num, "@id * 10", c(10, 20)),
    list(qel_xpath_num, "b[2]", c(NaN, NA)),
    list(qel_xpath_num, "zz", c(NA_real_, NA_real_)),
    list(qel_xpath_num, "string(zz)", c(NaN, NaN)),
    list(qel_xpath_lgl, "c", c(TRUE, FALSE)),
    list(qel_xpath_lgl, "b = 'z'", c(FALSE, TRUE)),
    list(qel_xpath_lgl, "position() = last()", c(TRUE, TRUE))
  )
  for (case in cases) {
    expect_identical(case[[1]](a, case[[2]]), case[[3]], label = case[[2]])
  }
})

test_that("results line up with x, and missing nodes give NA", {
  doc <- xp_doc()
  a <- qel_xpath(doc, "a")
  x <- c(a[2], qel_find_first(a[1], "zz"), a[1])
  expect_identical(qel_xpath_chr(x, "@id"), c("2", NA, "1"))
  expect_identical(qel_xpath_num(x, "count(b)"), c(1, NA, 2))
  expect_identical(qel_xpath_lgl(x, "c"), c(FALSE, NA, TRUE))
  first <- qel_xpath_first(x, "b")
  expect_identical(qel_text(first), c("z", NA, "x"))
  expect_length(qel_xpath(x, "b"), 3L)
  # empty input gives empty output of the right type
  none <- a[0]
  expect_identical(qel_xpath_chr(none, "@id"), character(0))
  expect_identical(qel_xpath_num(none, "1"), numeric(0))
  expect_identical(qel_xpath_lgl(none, "1"), logical(0))
  expect_length(qel_xpath(none, "b"), 0L)
})

test_that("the union over nodes is in document order without repeats", {
  doc <- xp_doc()
  a <- qel_xpath(doc, "a")
  got <- qel_xpath(c(a[2], a[1], a[2]), "b | ../a/b")
  expect_identical(qel_text(got), c("x", "y", "z"))
  # and agrees with the name-only fast path
  recs <- qel_read(sample_path("records.xml"))
  expect_identical(qel_xpath(recs, "//item"), qel_find(recs, "item"))
  items <- qel_find(recs, "item")
  expect_identical(qel_xpath(items, "name"), qel_children(items, "name"))
})

test_that("a document stands for its root; absolute paths start above it", {
  doc <- xp_doc()
  expect_identical(qel_xpath_chr(doc, "name()"), "r")
  expect_identical(qel_xpath_num(doc, "count(/r)"), 1)
  expect_identical(qel_xpath_num(doc, "count(r)"), 0)
  expect_identical(qel_xpath_num(qel_xpath(doc, "//c"), "count(/r/a)"), 2)
})

test_that("namespaces: any namespace unprefixed, bound prefixes pin one", {
  atom_uri <- "http://www.w3.org/2005/Atom"
  doc <- qel_read(paste0(
    "<feed xmlns='", atom_uri, "' xmlns:p='urn:p' xml:lang='en'>",
    "<entry p:id='P1' id='1'><title>T</title><p:x>px</p:x></entry>",
    "<p:entry><title>U</title></p:entry></feed>"))
  ns <- c(atom = atom_uri, q = "urn:p")
  cases <- list(
    list("count(//entry)", 2),
    list("count(//atom:entry)", 1),
    list("count(//q:entry)", 1),
    list("count(//q:*)", 2),
    list("count(//entry/@id)", 1),
    list("count(//entry/@q:id)", 1),
    list("count(//@*)", 3)
  )
  for (case in cases) {
    expect_identical(qel_xpath_num(doc, case[[1]], ns = ns), case[[2]],
                     label = case[[1]])
  }
  expect_identical(qel_xpath_chr(doc, "@xml:lang"), "en")
  expect_identical(qel_xpath_chr(doc, "name(*[2])"), "p:entry")
  expect_identical(qel_xpath_chr(doc, "namespace-uri(*[2])"), "urn:p")
  e <- expect_error(qel_xpath(doc, "//zz:entry"), class = "qel_error_xpath")
  expect_match(conditionMessage(e), "unbound namespace prefix 'zz'",
               fixed = TRUE)
  expect_identical(e$position, 2)
  for (bad in list(c("urn:p"), c(a = NA), list(a = "u"), c(a = "u", a = "v"))) {
    expect_error(qel_xpath(doc, "a", ns = bad), class = "qel_error_argument")
  }
})

test_that("malformed expressions are classed errors with positions", {
  doc <- xp_doc()
  cases <- list(
    list("//record[@id=1", 14, "expected ']'"),
    list("a[", 2, "expected an expression"),
    list("count(a", 7, "expected ',' or ')'"),
    list("foo()", 0, "unknown function foo()"),
    list("$v", 0, "variables are not supported"),
    list("namespace::*", 0, "the namespace axis is not supported"),
    list("a b", 2, "expected an operator")
  )
  for (case in cases) {
    e <- expect_error(qel_xpath(doc, case[[1]]), class = "qel_error_xpath")
    expect_identical(e$position, case[[2]], label = case[[1]])
    expect_match(conditionMessage(e), paste0(case[[3]], " at ", case[[2]]),
                 fixed = TRUE, label = case[[1]])
    expect_identical(e$expr, case[[1]])
  }
  deep <- paste0(strrep("(", 300), "1", strrep(")", 300))
  e <- expect_error(qel_xpath_num(doc, deep), class = "qel_error_xpath")
  expect_match(conditionMessage(e), "nested deeper than 256 levels")
  long <- paste0("1", strrep(" ", 70000))
  e <- expect_error(qel_xpath_num(doc, long), class = "qel_error_xpath")
  expect_match(conditionMessage(e), "longer than 65536 bytes")
  for (bad in list(NA_character_, c("a", "b"), 1, NULL)) {
    expect_error(qel_xpath(doc, bad), class = "qel_error_argument")
  }
})

test_that("results that are not element node sets point to the typed verbs", {
  doc <- xp_doc()
  for (verb in list(qel_xpath, qel_xpath_first)) {
    e <- expect_error(verb(doc, "count(a)"), class = "qel_error_xpath")
    expect_match(conditionMessage(e), "gives a number, not a node set")
    expect_match(conditionMessage(e), "qel_xpath_num()", fixed = TRUE)
    e <- expect_error(verb(doc, "a/@id"), class = "qel_error_xpath")
    expect_match(conditionMessage(e), "selects attributes")
  }
})

test_that("the work budget stops a runaway expression with its own class", {
  doc <- qel_read(paste0("<r>", strrep("<a><b/></a>", 200), "</r>"))
  costly <- "//*[count(//*[count(//*) > 0]) > 0]"
  withr::local_options(qelml.xpath_budget = 1e5)
  e <- expect_error(qel_xpath(doc, costly), class = "qel_error_xpath_budget")
  expect_s3_class(e, "qel_error_xpath")
  expect_match(conditionMessage(e), "work budget of 100000 units")
  expect_identical(qel_xpath_num(doc, "count(//a)"), 200)
  withr::local_options(qelml.xpath_budget = "lots")
  expect_error(qel_xpath_num(doc, "1"), class = "qel_error_argument")
})

test_that("compiled expressions are cached by expression and bindings", {
  p1 <- qelml:::xpath_program("//a[@id = 1]", NULL)
  expect_identical(qelml:::xpath_program("//a[@id = 1]", NULL), p1)
  p2 <- qelml:::xpath_program("//a[@id = 1]", c(x = "urn:x"))
  expect_false(identical(p1, p2))
  expect_identical(qelml:::xpath_program("//a[@id = 1]", c(x = "urn:x")), p2)
  # a cached program keeps working on other documents
  expect_identical(qel_xpath_num(qel_read("<r><a id='1'/></r>"),
                                 "count(//a[@id = 1])"), 1)
  expect_identical(qel_xpath_num(xp_doc(), "count(//a[@id = 1])"), 1)
})

test_that("the routines check their handles and node references", {
  doc <- xp_doc()
  prog <- qelml:::xpath_program("a", NULL)
  expect_error(.Call(qelml:::C_qel_xpath_eval, doc$ptr, 1L, doc$ptr, 0L, 0),
               "not a compiled XPath expression")
  expect_error(.Call(qelml:::C_qel_xpath_eval, prog, 1L, prog, 0L, 0),
               "not a document handle")
  expect_error(.Call(qelml:::C_qel_xpath_eval, doc$ptr, 1000L, prog, 0L, 0),
               "invalid node reference")
  # a program restored from a saved session has lost its code
  restored <- unserialize(serialize(prog, NULL))
  expect_error(.Call(qelml:::C_qel_xpath_eval, doc$ptr, 1L, restored, 0L, 0),
               "was released")
  expect_error(.Call(qelml:::C_qel_xpath_compile, NA_character_,
                     character(), character()), "one string")
})

test_that("string work counts against the budget by the bytes it touches", {
  # A 1 MB text read once per e: 100 MB of string work, 6.5 million units,
  # though the expressions visit only a few hundred nodes.
  text <- strrep("a b ", 2^18)
  doc <- qel_read(paste0("<r><t>", text, "</t><u>", text, "</u>",
                         strrep("<e/>", 100), "</r>"))
  exprs <- c(
    "count(//e[string-length(/r/t) > 0])",
    "count(//e[substring(/r/t, 2) != ''])",
    "count(//e[normalize-space(/r/t) != ''])",
    "count(//e[not(contains(/r/t, 'zz'))])",
    "count(//e[starts-with(/r/t, /r/u)])",
    "count(//e[concat(/r/t, 'x') != ''])",
    "count(//e[string(/r) != ''])",
    "count(//e[/r/t = /r/u])"
  )
  withr::local_options(qelml.xpath_budget = 1e6)
  for (expr in exprs) {
    expect_error(qel_xpath_num(doc, expr), class = "qel_error_xpath_budget",
                 label = expr)
  }
  withr::local_options(qelml.xpath_budget = NULL)
  for (expr in exprs) expect_identical(qel_xpath_num(doc, expr), 100, label = expr)
})

test_that("an interrupt stops a long evaluation as R's interrupt condition", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  child <- file.path(dir, "child.R")
  out <- file.path(dir, "out")
  pid_file <- file.path(dir, "pid")
  # 20,000 times a 4 MB string: hours of work under a budget raised out of
  # the way; the interrupt must end it within moments.
  writeLines(c(
    "library(qelml)",
    "options(qelml.xpath_budget = 1e18)",
    "doc <- qel_read(paste0('<r><t>', strrep('abcd', 2^20), '</t>',",
    "                       strrep('<e/>', 20000), '</r>'))",
    "start <- Sys.time()",
    # The pid is written inside the handlers: an interrupt sent once it is
    # there is caught, however early it comes.
    "res <- tryCatch({",
    sprintf("  writeLines(as.character(Sys.getpid()), '%s')", pid_file),
    "  qel_xpath_num(doc, 'count(//e[string-length(/r/t) > 0])')",
    "  }, interrupt = function(i) 'interrupted',",
    "  error = function(e) paste('error', class(e)[1]))",
    "took <- as.numeric(Sys.time() - start, units = 'secs')",
    sprintf("cat(res, took, file = '%s')", out)
  ), child)
  system2(file.path(R.home("bin"), "Rscript"), shQuote(child), wait = FALSE,
          env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
          stdout = FALSE, stderr = FALSE)
  deadline <- Sys.time() + 120
  while (!file.exists(pid_file) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(pid_file))
  pid <- as.integer(readLines(pid_file))
  # Whatever happens, the child does not outlive the test.
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(1) # inside the evaluation
  expect_true(tools::pskill(pid, tools::SIGINT))
  # Hours of work, ended within moments (bounds generous for a loaded
  # machine).
  deadline <- Sys.time() + 60
  while (!file.exists(out) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_true(file.exists(out))
  got <- strsplit(readLines(out, warn = FALSE), " ")[[1]]
  expect_identical(got[1], "interrupted")
  expect_lt(as.numeric(got[2]), 30)
})

test_that("the cache key cannot be spelled by another call's parts", {
  doc <- qel_read("<r xmlns:u='u1'><u:x/><x/></r>")
  # Joined with a separator, these two calls once made the same key.
  expect_identical(
    qel_xpath_num(doc, "count(//a:x)", ns = c(a = "b\ru1\rv1")), 0)
  expect_identical(
    qel_xpath_num(doc, "count(//a:x)", ns = c(a = "u1", b = "v1")), 1)
  expect_identical(qel_xpath_num(doc, "count(//a:x)", ns = c(a = "u1")), 1)
  expect_error(qel_xpath_num(doc, "count(//a:x)\ra\ru1"),
               class = "qel_error_xpath")
})

test_that("bindings no document could declare are refused", {
  doc <- xp_doc()
  refused <- list(
    list(c(xml = "urn:wrong"), "the prefix xml is always bound"),
    list(c("a:b" = "urn:x"), "without a colon"),
    list(c("1a" = "urn:x"), "without a colon"),
    list(c(e = ""), "not empty"),
    list(c(xmlns = "urn:x"), "reserved")
  )
  for (case in refused) {
    e <- expect_error(qel_xpath_num(doc, "count(//b)", ns = case[[1]]),
                      class = "qel_error_argument")
    expect_match(conditionMessage(e), case[[2]], fixed = TRUE)
    expect_identical(e$argument, "ns")
  }
  expect_identical(qel_xpath_num(doc, "count(//b)",
    ns = c(xml = "http://www.w3.org/XML/1998/namespace", p_1.x = "urn:x")), 3)
})

test_that("an expression with bytes that are not text is refused", {
  doc <- xp_doc()
  bad <- c("string('\xff')", "//b[. = 'caf\xe9']")
  for (expr in bad) {
    expect_error(qel_xpath_chr(doc, expr), class = "qel_error_xpath")
  }
  # The same bytes declared latin1 are text.
  latin <- "string('caf\xe9')"
  Encoding(latin) <- "latin1"
  expect_identical(qel_xpath_chr(doc, latin), "caf\u00e9")
  expect_error(qel_xpath_chr(doc, "'x'", ns = c(p = "urn:\xff")),
               class = "qel_error_argument")
})

test_that("function library faults: round(-0), many concat() arguments", {
  doc <- xp_doc()
  expect_identical(qel_xpath_num(doc, "1 div round(-0)"), -Inf)
  expect_identical(qel_xpath_num(doc, "1 div round(-0.4)"), -Inf)
  expect_identical(qel_xpath_num(doc, "round(0.49999999999999994)"), 0)
  args <- paste0("'", seq_len(300) %% 10, "'", collapse = ", ")
  expect_identical(qel_xpath_chr(doc, sprintf("concat(%s)", args)),
                   paste(seq_len(300) %% 10, collapse = ""))
})
