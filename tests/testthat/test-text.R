test_that("text is gathered recursively or from own text children", {
  doc <- qel_read("<p>a<!--b--><i>c<u>d</u></i>e<?pi f?></p>")
  nodes <- qel_children(doc, elements = FALSE)
  expect_identical(qel_kind(nodes), c("text", "comment", "element", "text",
                                      "pi"))
  expect_identical(qel_text(doc), "acde")
  expect_identical(qel_text(doc, recursive = FALSE), "ae")
  expect_identical(qel_text(nodes), c("a", "b", "cd", "e", ""))
  expect_identical(qel_text(nodes, recursive = FALSE), c("a", "b", "c", "e", ""))
  expect_identical(qel_text(qel_parent(doc)), "acde")
})

test_that("references are replaced and text is UTF-8", {
  doc <- qel_read("<a>x &lt; y &amp; &#233;t&#xE9; \u00fc</a>")
  txt <- qel_text(doc)
  expect_identical(txt, "x < y & \u00e9t\u00e9 \u00fc")
  expect_identical(Encoding(txt), "UTF-8")
})

test_that("trim removes white space at both ends only", {
  doc <- qel_read("<a>\n  <b>  two  words \t</b>\n  <c/>\n</a>")
  expect_identical(qel_text(qel_children(doc), trim = TRUE),
                   c("two  words", ""))
  expect_identical(qel_text(doc, recursive = FALSE, trim = TRUE), "")
  expect_identical(qel_text(qel_children(doc)[1]), "  two  words \t")
})

test_that("empty elements, missing nodes and empty node sets", {
  doc <- qel_read("<a><b/></a>")
  expect_identical(qel_text(qel_children(doc)), "")
  expect_identical(qel_text(qel_find_first(doc, "zz")), NA_character_)
  expect_identical(qel_text(qel_find(doc, "zz")), character(0))
})

test_that("recursive and trim must be TRUE or FALSE", {
  doc <- qel_read("<a/>")
  for (value in list(NA, "yes", c(TRUE, TRUE), NULL)) {
    expect_error(qel_text(doc, recursive = value), class = "qel_error_argument")
    expect_error(qel_text(doc, trim = value), class = "qel_error_argument")
  }
})
