test_that("qel_options() gives the engine's defaults", {
  opts <- qel_options()
  expect_s3_class(opts, "qel_options")
  expect_identical(
    unclass(opts),
    list(max_depth = 256, max_nodes = 1e7, max_attrs = 4096,
         max_text = 67108864, max_memory = 1073741824,
         allow_doctype = FALSE, comments = TRUE, pis = TRUE)
  )
  expect_identical(qel_options(encoding = "UTF-8")$encoding, "UTF-8")
})

test_that("every limit refuses values out of range, naming the argument", {
  bad <- list(0, -1, 2.5, NA, NaN, -Inf, c(1, 2), "10", TRUE, NULL,
              numeric(0))
  for (key in c("max_depth", "max_nodes", "max_attrs", "max_text",
                "max_memory")) {
    for (value in bad) {
      args <- setNames(list(value), key)
      err <- expect_error(do.call(qel_options, args),
                          class = "qel_error_argument")
      expect_identical(err$argument, key)
      expect_match(conditionMessage(err), paste0("`", key, "`"),
                   fixed = TRUE)
    }
  }
})

test_that("limits accept whole numbers up to their largest value and Inf", {
  cases <- list(
    list(key = "max_depth", ok = 4294967295, over = 4294967296),
    list(key = "max_nodes", ok = 2147483647, over = 2147483648),
    list(key = "max_attrs", ok = 4294967295, over = 4294967296),
    list(key = "max_text", ok = 2^64 - 2048, over = 2^64),
    list(key = "max_memory", ok = 2^64 - 2048, over = 2^64)
  )
  for (case in cases) {
    ok <- do.call(qel_options, setNames(list(case$ok), case$key))
    expect_identical(ok[[case$key]], case$ok)
    inf <- do.call(qel_options, setNames(list(Inf), case$key))
    expect_identical(inf[[case$key]], Inf)
    one <- do.call(qel_options, setNames(list(1L), case$key))
    expect_identical(one[[case$key]], 1)
    expect_error(do.call(qel_options, setNames(list(case$over), case$key)),
                 class = "qel_error_argument")
  }
})

test_that("switches and encoding are checked", {
  for (key in c("allow_doctype", "comments", "pis")) {
    for (value in list(NA, "yes", 1, c(TRUE, FALSE), NULL)) {
      err <- expect_error(do.call(qel_options, setNames(list(value), key)),
                          class = "qel_error_argument")
      expect_identical(err$argument, key)
    }
  }
  for (value in list(NA_character_, 5, c("UTF-8", "UTF-16"), "")) {
    err <- expect_error(qel_options(encoding = value),
                        class = "qel_error_argument")
    expect_identical(err$argument, "encoding")
  }
})

test_that("qel_read() checks limits before it looks at the input", {
  err <- expect_error(qel_read(42, max_nodes = 0),
                      class = "qel_error_argument")
  expect_identical(err$argument, "max_nodes")
  expect_error(qel_read_result("<a/>", max_text = -5),
               class = "qel_error_argument")
})

test_that("an option list replaces the individual arguments, never joins them", {
  opts <- qel_options(max_depth = 2)
  expect_error(qel_read("<a><b><c/></b></a>", options = opts),
               class = "qel_error_depth_limit")
  err <- expect_error(qel_read("<a/>", options = opts, max_nodes = 5),
                      class = "qel_error_argument")
  expect_match(conditionMessage(err), "`max_nodes`", fixed = TRUE)
  expect_error(qel_read("<a/>", options = list(max_depth = 2)),
               class = "qel_error_argument")
})

test_that("limits and switches reach the parser", {
  deep <- "<a><b><c/></b></a>"
  expect_s3_class(qel_read(deep, max_depth = 3), "qel_document")
  expect_error(qel_read(deep, max_depth = 2), class = "qel_error_depth_limit")

  mixed <- "<a><!--c--><?p d?>t</a>"
  kinds <- function(...) qel_kind(qel_children(qel_read(mixed, ...),
                                               elements = FALSE))
  expect_identical(kinds(), c("comment", "pi", "text"))
  expect_identical(kinds(comments = FALSE), c("pi", "text"))
  expect_identical(kinds(pis = FALSE), c("comment", "text"))

  doctype <- "<!DOCTYPE a><a/>"
  expect_error(qel_read(doctype), class = "qel_error_doctype")
  expect_s3_class(qel_read(doctype, allow_doctype = TRUE), "qel_document")

  # Latin-1 bytes read as Latin-1 only when told so
  latin1 <- as.raw(c(0x3c, 0x61, 0x3e, 0xe9, 0x3c, 0x2f, 0x61, 0x3e))
  expect_identical(qel_text(qel_read(latin1, encoding = "ISO-8859-1")),
                   "\u00e9")
  expect_error(qel_read(latin1), class = "qel_parse_error")
})

test_that("option lists print readably", {
  expect_snapshot(print(qel_options(max_depth = 32, max_text = Inf,
                                    comments = FALSE)))
  expect_snapshot(print(qel_options(encoding = "ISO-8859-1")))
})

test_that("an option list is checked again where it is used", {
  changed <- function(...) {
    o <- qel_options()
    changes <- list(...)
    for (key in names(changes)) o[[key]] <- changes[[key]]
    o
  }
  cases <- list(
    list(opts = changed(comments = NA), argument = "comments"),
    list(opts = changed(max_depth = 0), argument = "max_depth"),
    list(opts = changed(max_nodes = 2^31), argument = "max_nodes"),
    list(opts = changed(max_text = "1e6"), argument = "max_text"),
    list(opts = changed(pis = c(TRUE, FALSE)), argument = "pis"),
    list(opts = changed(encoding = ""), argument = "encoding"),
    list(opts = changed(max_dpth = 5), argument = "options",
         text = "`max_dpth`"),
    list(opts = structure(c(unclass(qel_options()), list(5)),
                          class = "qel_options"),
         argument = "options", text = "an unnamed entry"),
    list(opts = structure(c(unclass(qel_options()), list(max_depth = 3)),
                          class = "qel_options"),
         argument = "options", text = "more than once")
  )
  for (case in cases) {
    for (reader in list(qel_read, qel_read_result)) {
      err <- expect_error(reader("<a/>", options = case$opts),
                          class = "qel_error_argument")
      expect_identical(err$argument, case$argument)
      if (!is.null(case$text)) {
        expect_match(conditionMessage(err), case$text, fixed = TRUE)
      }
    }
  }
})

test_that("a changed option list that is still valid is used as changed", {
  o <- qel_options()
  o$comments <- FALSE
  o$max_depth <- 2
  expect_error(qel_read("<a><b><c/></b></a>", options = o),
               class = "qel_error_depth_limit")
  kinds <- qel_kind(qel_children(qel_read("<a><!--x--><b/></a>", options = o),
                                 elements = FALSE))
  expect_identical(kinds, "element")
  # an entry removed takes its default again
  o$max_depth <- NULL
  expect_s3_class(qel_read("<a><b><c/></b></a>", options = o), "qel_document")
})
