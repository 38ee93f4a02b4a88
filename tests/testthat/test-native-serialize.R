# The serialization routine: one string per node, NA passed through, and the
# failure list instead of an R error when a text cannot be made.

# 0 document, 1 comment, 2 r, 3 x:a, 4 text, 5 b, 6 pi
fixture <- paste0(
  '<!--c--><r xmlns:x="urn:x"><x:a k="&quot;1&quot;">t&lt;&#13;</x:a>',
  '<b/><?p d?></r>'
)

test_that("each node is written as compact XML, NA stays NA", {
  doc <- native_doc(fixture)
  res <- .Call(C_qel_serialize, doc, c(0L, NA, 3L, 5L, 6L, 1L, 4L, NA))
  expect_identical(res, c(
    '<!--c--><r><x:a xmlns:x="urn:x" k="&quot;1&quot;">t&lt;&#13;</x:a><b/><?p d?></r>',
    NA,
    '<x:a xmlns:x="urn:x" k="&quot;1&quot;">t&lt;&#13;</x:a>',
    "<b/>",
    "<?p d?>",
    "<!--c-->",
    "t&lt;&#13;",
    NA
  ))
  expect_identical(.Call(C_qel_serialize, doc, integer(0)), character(0))
  expect_identical(.Call(C_qel_serialize, doc, NA_integer_), NA_character_)
})

test_that("a bad node number is an error even after valid positions", {
  doc <- native_doc(fixture) # 7 nodes
  for (bad in list(c(0L, 2L, 7L), c(2L, -1L), c(NA, 1L, 100L))) {
    expect_error(.Call(C_qel_serialize, doc, bad),
                 "qelml: invalid node reference", fixed = TRUE,
                 label = deparse(bad))
  }
  expect_error(.Call(C_qel_serialize, doc, c(1, 2)))
})

test_that("serialized text is UTF-8 and parses back to the same nodes", {
  xml <- "<r a='\u00e9\u4e2d'>\u00fc<s>\U0001F600</s></r>"
  doc <- native_doc(xml)
  out <- .Call(C_qel_serialize, doc, 1L)
  expect_identical(Encoding(out), "UTF-8")
  expect_identical(out, enc2utf8("<r a=\"\u00e9\u4e2d\">\u00fc<s>\U0001F600</s></r>"))
  again <- native_doc(out)
  expect_identical(.Call(C_qel_serialize, again, 0L), out)
})

test_that("released and foreign handles are refused", {
  doc <- native_doc("<a/>")
  expect_error(.Call(C_qel_serialize, released_handle(doc), 0L),
               "qelml: this document has been released and can no longer be used",
               fixed = TRUE)
  expect_error(.Call(C_qel_serialize, foreign_pointer(), 0L),
               "qelml: not a document handle", fixed = TRUE)
  expect_error(.Call(C_qel_serialize, 1:3, 0L),
               "qelml: not a document handle", fixed = TRUE)
})

test_that("a text longer than an R string gives the failure list, not an error", {
  skip_on_cran() # needs a few GiB of memory for the 2 GiB text
  # Every empty child needs the declaration of a 1 MiB namespace name that
  # the root binds but does not use, so 2,048 children write more than
  # 2^31 - 1 bytes from about 1 MiB of input.
  uri <- paste0("urn:", strrep("u", 2^20))
  xml <- paste0('<r xmlns:p="', uri, '">', strrep("<p:c/>", 2048L), "</r>")
  doc <- native_doc(xml)
  small <- .Call(C_qel_serialize, doc, 2L)
  expect_identical(small, paste0('<p:c xmlns:p="', uri, '"/>'))
  res <- .Call(C_qel_serialize, doc, c(2L, NA, 1L, 3L))
  expect_identical(res, list(name = "R_STRING_LIMIT", index = 3))
  expect_null(attr(res, "class"))
})
