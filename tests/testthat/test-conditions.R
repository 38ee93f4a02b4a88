# Each refusal: the input, the options, the class and status name it must
# raise, and where (line and column counted from 1; NA when unpositioned).
refusals <- list(
  # Expat points at the name inside the end tag that does not match
  list(xml = "<r>\n<b>\n    </c></r>", opts = list(),
       class = "qel_error_invalid_xml", name = "QEL_ERR_INVALID_XML",
       line = 3, column = 7, reason = "mismatched tag", expat = TRUE),
  list(xml = "<a><b><c/></b></a>", opts = list(max_depth = 2),
       class = "qel_error_depth_limit", name = "QEL_ERR_DEPTH_LIMIT",
       line = 1, column = 7, expat = FALSE, hint = "max_depth = 2"),
  list(xml = "<a><b/><b/><b/></a>", opts = list(max_nodes = 3),
       class = "qel_error_node_limit", name = "QEL_ERR_NODE_LIMIT",
       line = 1, column = 12, expat = FALSE, hint = "max_nodes = 3"),
  list(xml = "<a>\n <b x='1' y='2'/></a>", opts = list(max_attrs = 1),
       class = "qel_error_attr_limit", name = "QEL_ERR_ATTR_LIMIT",
       line = 2, column = 2, expat = FALSE, hint = "max_attrs = 1"),
  list(xml = "<a>hello</a>", opts = list(max_text = 4),
       class = "qel_error_text_limit", name = "QEL_ERR_TEXT_LIMIT",
       expat = FALSE, hint = "max_text = 4"),
  list(xml = "<a/>", opts = list(max_memory = 16),
       class = "qel_error_memory_limit", name = "QEL_ERR_MEMORY_LIMIT",
       line = NA_real_, column = NA_real_, expat = FALSE,
       hint = "max_memory = 16"),
  list(xml = "<!DOCTYPE a>\n<a/>", opts = list(),
       class = "qel_error_doctype", name = "QEL_ERR_DOCTYPE",
       line = 1, expat = FALSE, hint = "allow_doctype = TRUE"),
  list(xml = "<a>&nope;</a>", opts = list(),
       class = "qel_error_undefined_entity", name = "QEL_ERR_UNDEFINED_ENTITY",
       line = 1, column = 4, expat = TRUE),
  # bytes: a string would be read as the UTF-8 R holds, whatever it declares
  list(xml = charToRaw('<?xml version="1.0" encoding="klingon"?><a/>'),
       opts = list(),
       class = "qel_error_encoding", name = "QEL_ERR_ENCODING",
       line = 1, expat = TRUE),
  list(xml = raw(0), opts = list(),
       class = "qel_error_invalid_xml", name = "QEL_ERR_INVALID_XML",
       reason = "no element found", expat = TRUE)
)

test_that("each refusal raises its own class with the fields filled", {
  for (case in refusals) {
    label <- case$name
    err <- expect_error(do.call(qel_read, c(list(case$xml), case$opts)),
                        class = case$class, label = label)
    expect_s3_class(err, "qel_parse_error")
    expect_s3_class(err, "qel_error")
    expect_identical(class(err)[1], case$class, label = label)
    expect_identical(err$name, case$name, label = label)
    expect_type(err$code, "integer")
    expect_true(err$code >= 2L && err$code <= 14L, label = label)
    expect_type(err$status, "character")
    if (!is.null(case$line)) expect_identical(err$line, case$line, label = label)
    if (!is.null(case$column)) {
      expect_identical(err$column, case$column, label = label)
    }
    if (!is.null(case$reason)) {
      expect_identical(err$reason, case$reason, label = label)
    }
    expect_identical(is.na(err$expat_code), !case$expat, label = label)
    if (!is.na(err$line)) {
      expect_match(conditionMessage(err),
                   sprintf("line %d, column %d: ", err$line, err$column),
                   fixed = TRUE, label = label)
    }
    if (!is.null(case$hint)) {
      expect_match(conditionMessage(err), case$hint, fixed = TRUE,
                   label = label)
    }
  }
})

test_that("status codes and names agree for every refusal", {
  names <- .Call(C_qel_status_names)
  for (case in refusals) {
    res <- qel_read_result(case$xml, options = do.call(qel_options, case$opts))
    expect_identical(names[res$error$code + 1L], case$name)
  }
})

test_that("the byte offset counts the bytes before the failure", {
  before <- "<root>\n  <ok/>\n  <bad></"
  err <- expect_error(qel_read(paste0(before, "root>")),
                      class = "qel_error_invalid_xml")
  # Expat points at the name of the end tag that does not match
  expect_identical(err$byte_offset, as.numeric(nchar(before)))
  expect_identical(c(err$line, err$column), c(3, 10))
})

test_that("entity bombs are refused even when doctypes are allowed", {
  laughs <- sample_path("billion-laughs.xml")
  for (allow in c(FALSE, TRUE)) {
    err <- expect_error(qel_read(laughs, allow_doctype = allow),
                        class = "qel_error_doctype")
    expect_identical(err$line, 2)
  }
})

test_that("parse errors read like sentences", {
  expect_snapshot(error = TRUE, {
    qel_read("<r>\n<b>\n    </c></r>")
    qel_read("<a><b><c/></b></a>", max_depth = 2)
    qel_read(sample_path("billion-laughs.xml"))
    qel_read(sample_path("billion-laughs.xml"), allow_doctype = TRUE)
    qel_read("<a/>", max_memory = 16)
  })
})

test_that("serializer failures become errors naming the node", {
  cases <- list(
    list(res = list(name = "QEL_ERR_INVALID_XML", index = 3), positions = 1:5,
         index = 3L, text = "comment or processing instruction"),
    list(res = list(name = "R_STRING_LIMIT", index = 1), positions = c(7L, 9L),
         index = 7L, text = "R string"),
    list(res = list(name = "QEL_ERR_MEMORY", index = 2), positions = 1:2,
         index = 2L, text = "out of memory")
  )
  for (case in cases) {
    err <- expect_error(check_serialized(case$res, case$positions),
                        class = "qel_error_serialize")
    expect_identical(err$index, case$index)
    expect_identical(err$name, case$res$name)
    expect_match(conditionMessage(err), sprintf("node %d", case$index),
                 fixed = TRUE)
    expect_match(conditionMessage(err), case$text, fixed = TRUE)
  }
  expect_identical(check_serialized(c("a", NA), 1:2), c("a", NA))
})
