# The structure survey, qel_paths().

survey_xml <- paste0(
  '<set xmlns:m="urn:m"><art id="1"><t>x <i>y</i></t><au>p</au><au>q</au>',
  '<m:th url="u"/></art><art id="2" n=" "><t>2024-01-02</t></art></set>')

test_that("every element and attribute path is counted in first-seen order", {
  got <- qel_paths(survey_xml)
  expect_identical(got$path, c("/set", "/set/art", "/set/art/@id",
                               "/set/art/t", "/set/art/t/i", "/set/art/au",
                               "/set/art/m:th", "/set/art/m:th/@url",
                               "/set/art/@n"))
  expect_identical(got$kind, c("element", "element", "attribute", "element",
                               "element", "element", "element", "attribute",
                               "attribute"))
  expect_identical(got$count, c(1, 2, 2, 2, 1, 2, 1, 1, 1))
  expect_identical(got$max_per_parent, c(1, 2, 1, 1, 1, 2, 1, 1, 1))
  # Own text only: <set>, <art> and <m:th> have none; " " is white space.
  expect_identical(got$with_text, c(0, 0, 2, 2, 1, 2, 0, 1, 0))
  # A path whose values are all empty or white space reads as logical, as an
  # empty column does.
  expect_identical(got$type, c(NA, NA, "integer", "character", "character",
                               "character", NA, "character", "logical"))
  expect_identical(got$example, c(NA, NA, "1", "x ", "y", "p", NA, "u", " "))
  expect_false("max_per_record" %in% names(got))
})

test_that("types follow qel_types and examples are cut to 60 characters", {
  vals <- c("true", "12", "1.5", "2024-02-29", "2024-02-29T10:00:00Z", "x")
  expect_types <- c("logical", "integer", "double", "date", "datetime",
                    "character")
  for (i in seq_along(vals)) {
    got <- qel_paths(sprintf('<r><v a="%s">%s</v><v>%s</v></r>', vals[[i]],
                             vals[[i]], vals[[i]]))
    expect_identical(got$type[2:3], rep(expect_types[[i]], 2), info = vals[[i]])
  }
  # Mixed: the narrowest that every value reads as.
  expect_identical(qel_paths("<r><v>1</v><v>2.5</v></r>")$type[[2]], "double")
  expect_identical(qel_paths("<r><v>1</v><v>true</v></r>")$type[[2]], "character")
  long <- strrep("\u00e9", 100)
  got <- qel_paths(sprintf("<r>%s</r>", long))
  expect_identical(got$example, strrep("\u00e9", 60))
})

test_that("records: paths relative to each record, with max_per_record", {
  got <- qel_paths(survey_xml, record = "art", ns = c(m = "urn:m"))
  expect_identical(got$path, c(".", "@id", "t", "t/i", "au", "m:th",
                               "m:th/@url", "@n"))
  expect_identical(got$max_per_record, c(1, 1, 1, 1, 2, 1, 1, 1))
  expect_identical(attr(got, "records"), 2)
  doc <- qel_read(survey_xml)
  expect_identical(qel_paths(doc, record = "art"), got)
  expect_identical(qel_paths(qel_find(doc, "art")), got)
})

test_that("a node set in any order is surveyed record by record, each once", {
  doc <- qel_read('<s><r id="1"/><r id="2"><k>a</k><r id="x"/></r><r id="3"/></s>')
  want <- qel_paths(qel_xpath(doc, "/s/r"))
  expect_identical(attr(want, "records"), 3)
  all <- qel_xpath(doc, "//r")
  for (set in list(rev(qel_xpath(doc, "/s/r")), rev(all), all[c(3, 1, 4, 2)],
                   c(all, all))) {
    expect_identical(qel_paths(set), want)
  }
})

test_that("streamed, gzip, connection and document surveys agree", {
  path <- tempfile(fileext = ".xml.gz")
  con <- gzfile(path, "wb")
  writeLines(survey_xml, con, sep = "")
  close(con)
  want <- qel_paths(survey_xml)
  expect_identical(qel_paths(path), want)
  con <- gzfile(path)
  expect_identical(qel_paths(con), want)
  close(con)
  expect_identical(qel_paths(qel_read(survey_xml)), want)
  expect_identical(qel_paths(charToRaw(survey_xml)), want)
})

test_that("more distinct paths than max_paths is a classed error, also for hostile names", {
  many <- paste0("<r>", paste0("<e", 1:5000, "/>", collapse = ""), "</r>")
  err <- expect_error(qel_paths(many, max_paths = 100), class = "qel_error_paths")
  expect_identical(err$max_paths, 100)
  expect_match(conditionMessage(err), "more than 100 distinct", fixed = TRUE)
  expect_identical(nrow(qel_paths(many, max_paths = 5001)), 5001L)
  expect_error(qel_paths(qel_read(many), max_paths = 10), class = "qel_error_paths")
  wide <- paste0("<s><r>", paste0("<e", 1:10001, "/>", collapse = ""), "</r></s>")
  expect_error(qel_tables(wide, "r"), class = "qel_error_paths")
  expect_error(qel_tables(qel_read(wide), "r"), class = "qel_error_paths")
  expect_error(qel_paths(many, max_paths = 0), class = "qel_error_argument")
})

test_that("malformed input is a parse error", {
  expect_error(qel_paths("<r><a></r>"), class = "qel_parse_error")
  expect_error(qel_paths("<r><a/></r>", max_depth = 1), class = "qel_error_depth_limit")
})

test_that("print() draws the survey as a tree, one line per path, at most n", {
  articles <- system.file("extdata", "articles.xml", package = "qelml")
  survey <- qel_paths(articles, record = "article")
  expect_snapshot(print(survey, unicode = FALSE))
  expect_snapshot(print(qel_paths(survey_xml), unicode = FALSE))

  # Only printing changes: the object is the data frame it was, returned
  # invisibly, and every path has exactly one line under its parent.
  expect_s3_class(survey, "data.frame")
  out <- withVisible(print(survey, unicode = FALSE))
  expect_false(out$visible)
  expect_identical(out$value, survey)
  lines <- capture.output(print(survey, n = Inf, unicode = FALSE))
  expect_length(lines, nrow(survey) + 1L)
  steps <- sub("  .*$", "", sub("^[-+|\\\\ ]*", "", lines[-1]))
  expect_setequal(steps, c(".", sub("^.*/", "", survey$path[-1])))
  # One-to-many paths, and only they, are marked with their most per parent.
  marked <- grepl("[1:n, max", lines[-1], fixed = TRUE)
  expect_identical(sum(marked), sum(survey$max_per_parent > 1))
  expect_true(any(grepl("author +[0-9]+ +\\[1:n, max [0-9]+\\]", lines)))

  # n = 0 shows the header and says everything was left out.
  none <- capture.output(print(survey, n = 0))
  expect_identical(none[[2]], sprintf(
    "# ... %d more paths not shown (print(x, n = %d) shows all)",
    nrow(survey), nrow(survey)))
  expect_error(print(survey, n = -1), class = "qel_error_argument")

  # A survey with columns dropped prints as the data frame it is.
  cols <- capture.output(print(survey[, c("path", "kind")]))
  expect_match(cols[[1]], "path +kind")
  expect_identical(class(as.data.frame(survey)), "data.frame")
})

test_that("print() draws the tree with box-drawing characters in a UTF-8 session", {
  skip_if_not(l10n_info()[["UTF-8"]], "not a UTF-8 session")
  articles <- system.file("extdata", "articles.xml", package = "qelml")
  survey <- qel_paths(articles, record = "article")
  expect_snapshot(print(survey, n = 6, unicode = TRUE))
})
