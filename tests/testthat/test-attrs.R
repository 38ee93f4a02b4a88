attr_xml <- paste0(
  '<r xmlns="urn:d" xmlns:p="urn:p" xml:lang="no">',
  '<e b="2" a="1" p:a="3"/><e a="4"/><e/>text</r>')

test_that("qel_attr() reads one attribute per node with a default", {
  doc <- qel_read(attr_xml)
  es <- qel_children(doc)
  # the first attribute passing the name test wins
  expect_identical(qel_attr(es, "a"), c("1", "4", NA))
  expect_identical(qel_attr(es, "a", ns = "urn:p"), c("3", NA, NA))
  # unprefixed attributes are in no namespace, not the default one
  expect_identical(qel_attr(es, "a", ns = NA), c("1", "4", NA))
  expect_identical(qel_attr(es, "a", ns = "urn:d"), c(NA_character_, NA, NA))
  expect_identical(qel_attr(es, "b", default = "none"), c("2", "none", "none"))
  expect_identical(qel_attr(doc, "lang"), "no")
  expect_identical(qel_attr(doc, "lang",
                            ns = "http://www.w3.org/XML/1998/namespace"), "no")
  text <- qel_children(doc, elements = FALSE)[4]
  expect_identical(qel_attr(text, "a", default = "-"), "-")
})

test_that("qel_attrs() lists every attribute in document order", {
  doc <- qel_read(attr_xml)
  nodes <- c(qel_children(doc), qel_children(doc, elements = FALSE)[4])
  got <- qel_attrs(nodes)
  expect_identical(got, list(
    c(b = "2", a = "1", "p:a" = "3"),
    c(a = "4"),
    setNames(character(0), character(0)),
    setNames(character(0), character(0))
  ))
  expect_identical(qel_attrs(doc), list(c("xml:lang" = "no")))
})

test_that("values are normalised and UTF-8", {
  doc <- qel_read("<a v='x&amp;y&#10;\tz' w='\u00e9'/>")
  expect_identical(qel_attr(doc, "v"), "x&y\n z")
  expect_identical(Encoding(qel_attr(doc, "w")), "UTF-8")
})

test_that("attribute arguments are checked", {
  doc <- qel_read(attr_xml)
  expect_error(qel_attr(doc), class = "qel_error_argument")
  expect_error(qel_attr(doc, "xml:lang"), class = "qel_error_argument")
  expect_error(qel_attr(doc, c("a", "b")), class = "qel_error_argument")
  for (default in list(1, c("a", "b"), character(0))) {
    err <- expect_error(qel_attr(doc, "a", default = default),
                        class = "qel_error_argument")
    expect_identical(err$argument, "default")
  }
})
