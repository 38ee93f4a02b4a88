test_that("kinds and names of every kind of node", {
  doc <- qel_read(paste0(
    '<r xmlns="urn:d" xmlns:m="urn:m">',
    '<m:thumb/><plain xmlns=""/>text<!--c--><?target data?></r>'))
  nodes <- qel_children(doc, elements = FALSE)
  expected <- data.frame(
    kind = c("element", "element", "text", "comment", "pi"),
    name = c("m:thumb", "plain", NA, NA, "target"),
    local = c("thumb", "plain", NA, NA, "target"),
    prefix = c("m", NA, NA, NA, NA),
    ns = c("urn:m", NA, NA, NA, NA)
  )
  got <- data.frame(
    kind = qel_kind(nodes), name = qel_name(nodes),
    local = qel_local_name(nodes), prefix = qel_prefix(nodes),
    ns = qel_ns(nodes)
  )
  expect_identical(got, expected)
})

test_that("a document stands for its root element; the document node has no name", {
  doc <- qel_read('<feed xmlns="urn:atom"><e/></feed>')
  expect_identical(
    c(qel_kind(doc), qel_name(doc), qel_ns(doc), qel_prefix(doc)),
    c("element", "feed", "urn:atom", NA))
  top <- qel_parent(doc)
  expect_identical(c(qel_kind(top), qel_name(top), qel_local_name(top)),
                   c("document", NA, NA))
  expect_identical(qel_ns(qel_find(doc, "e")), "urn:atom")
})

test_that("names come back as UTF-8", {
  doc <- qel_read('<r xmlns:\u00fc="urn:\u00e9"><\u00fc:gr\u00fc\u00df/></r>')
  node <- qel_children(doc)
  expect_identical(qel_name(node), "\u00fc:gr\u00fc\u00df")
  expect_identical(Encoding(qel_local_name(node)), "UTF-8")
  expect_identical(qel_ns(node), "urn:\u00e9")
  expect_length(qel_find(doc, "gr\u00fc\u00df"), 1)
})
