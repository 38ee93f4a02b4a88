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

test_that("errors of the native routines arrive classed, under qel_error", {
  doc <- qel_read("<r><a>1</a></r>")
  kids <- qel_children(doc)
  # format 2 cannot carry the tree: the document comes back released
  restored <- unserialize(serialize(list(doc = doc, kids = kids), NULL,
                                    version = 2))
  damaged <- kids
  damaged$nodes <- 99L
  foreign <- qel_read("<r/>")
  foreign$ptr <- C_qel_parse$address
  corrupt <- withr::local_tempfile(fileext = ".gz")
  writeBin(c(as.raw(c(0x1f, 0x8b, 0x08, 0, 0, 0, 0, 0, 0, 0x03)),
             as.raw(rep(0xff, 100))), corrupt)
  cases <- list(
    list(run = function() qel_text(restored$kids), class = "qel_error_released",
         text = "has been released"),
    list(run = function() qel_root(restored$doc), class = "qel_error_released",
         text = "has been released"),
    list(run = function() qel_write(restored$doc),
         class = "qel_error_released", text = "has been released"),
    list(run = function() restored$kids %in% kids,
         class = NULL, text = NULL),
    list(run = function() qel_name(damaged), class = "qel_error_handle",
         text = "invalid node reference"),
    list(run = function() qel_find(foreign), class = "qel_error_handle",
         text = "not a document handle"),
    list(run = function() suppressWarnings(qel_read(corrupt)),
         class = "qel_error_connection", text = "reading"),
    list(run = function() native(.Call(C_qel_parse, raw(0), list(max_depth = 0))),
         class = "qel_error_argument", text = "max_depth", argument = "max_depth"),
    list(run = function() native(.Call(C_qel_select, doc$ptr, 1L, 1L, character(), NULL)),
         class = "qel_error_argument", text = "at least one string",
         argument = "name")
  )
  for (case in cases) {
    if (is.null(case$class)) {
      # comparing nodes needs no tree: keys of a released document differ
      expect_identical(case$run(), c(FALSE))
      next
    }
    err <- tryCatch(case$run(), qel_error = function(e) e)
    expect_s3_class(err, case$class)
    expect_s3_class(err, "qel_error")
    expect_identical(class(err)[1], case$class)
    expect_match(conditionMessage(err), case$text, fixed = TRUE)
    if (!is.null(case$argument)) expect_identical(err$argument, case$argument)
  }
})

test_that("each text of the native routines maps to one class", {
  cases <- c(
    "qelml: this document has been released and can no longer be used" =
      "qel_error_released",
    "qelml: the saved document could not be restored: its checksum does not match (the bytes were changed or cut short)" =
      "qel_error_restore",
    "qelml: not a document handle" = "qel_error_handle",
    "qelml: invalid node reference" = "qel_error_handle",
    "qelml: node text is too long to represent as a string" =
      "qel_error_string_limit",
    "qelml: qualified name is too long to represent as a string" =
      "qel_error_string_limit",
    "qelml: string is too long to represent in R" = "qel_error_string_limit",
    "qelml: the connection is not open" = "qel_error_connection",
    "qelml: the connection is not readable" = "qel_error_connection",
    "qelml: the connection must be blocking" = "qel_error_connection",
    "qelml: error reading from the connection" = "qel_error_connection",
    "qelml: expected a connection" = "qel_error_connection",
    "qelml: internal: limit `max_text` was not validated" = "qel_error_argument",
    "qelml: expected a raw vector" = "qel_error_argument",
    "qelml: something new" = "qel_error_native"
  )
  for (msg in names(cases)) {
    err <- tryCatch(native(stop(msg, call. = FALSE)), error = function(e) e)
    expect_identical(class(err)[1:2], c(cases[[msg]], "qel_error"), label = msg)
    expect_identical(conditionMessage(err), msg)
  }
  # errors that are not the routines' own pass unchanged
  err <- tryCatch(native(stop("other")), error = function(e) e)
  expect_false(inherits(err, "qel_error"))
})

test_that("messages echo long input as a short marked excerpt", {
  long <- paste0("junk", strrep("<a/>", 2.5e6))
  cases <- list(
    list(run = function() qel_read(long), class = "qel_error_input"),
    list(run = function() qel_read(paste0("https://example.org/", long)),
         class = "qel_error_input"),
    list(run = function() qel_find(qel_read("<a/>"), paste0("p:", long)),
         class = "qel_error_argument"),
    list(run = function() qel_read("<a/>", encoding = long),
         class = "qel_parse_error"),
    list(run = function() qel_records(qel_read("<a/>"), paste0("a/", long, "/")),
         class = "qel_error_argument")
  )
  for (case in cases) {
    err <- expect_no_warning(tryCatch(case$run(), error = function(e) e))
    expect_s3_class(err, case$class)
    expect_lt(nchar(conditionMessage(err)), 400)
  }
  err <- tryCatch(qel_read(long), error = function(e) e)
  expect_match(conditionMessage(err), '"junk<a/><a/>', fixed = TRUE)
  expect_match(conditionMessage(err), '..." (10,000,004 characters)',
               fixed = TRUE)
  # short input is shown whole, with line breaks escaped
  err <- tryCatch(qel_read("no\nfile"), error = function(e) e)
  expect_match(conditionMessage(err), '"no\\nfile"', fixed = TRUE)
})

test_that("messages name the value that was given", {
  cases <- list(
    list(args = list(max_depth = -Inf), shown = "not -Inf."),
    list(args = list(max_depth = Inf * 0), shown = "not NaN."),
    list(args = list(max_nodes = NA_real_), shown = "not NA_real_."),
    list(args = list(max_attrs = NA_integer_), shown = "not NA_integer_."),
    list(args = list(max_text = NA), shown = "not NA."),
    list(args = list(max_memory = NA_character_), shown = "not NA_character_."),
    list(args = list(max_depth = "NA"), shown = 'not the string "NA".'),
    list(args = list(max_depth = factor("a")), shown = "not an object of class factor."),
    list(args = list(comments = NA_character_), shown = "not NA_character_."),
    list(args = list(encoding = NA_character_), shown = "not NA_character_."),
    list(args = list(encoding = 5), shown = "not 5.")
  )
  for (case in cases) {
    err <- tryCatch(do.call(qel_options, case$args), error = function(e) e)
    expect_s3_class(err, "qel_error_argument")
    expect_match(conditionMessage(err), case$shown, fixed = TRUE,
                 label = names(case$args))
  }
})

test_that("the same failure raises the same condition in every streaming verb", {
  xml <- paste0("<d>", strrep("<r><a>1</a><b>xx</b></r>", 50), "</d>")
  path <- withr::local_tempfile(fileext = ".xml")
  writeLines(xml, path)
  # Each verb runs `record` with one field `a` (qel_paths() has none).
  verbs <- list(
    stream = function(record, a, ...) {
      qel_stream(xml, record, c(a = a), progress = FALSE, ...)
    },
    stream_multiple = function(record, a, ...) {
      qel_stream(xml, record, c(a = a, b = "b"), multiple = "b",
                 progress = FALSE, ...)
    },
    tables = function(record, a, ...) {
      qel_tables(xml, record, c(a = a), progress = FALSE, ...)
    },
    paths = function(record, a, ...) qel_paths(xml, record = record, ...),
    stream_files = function(record, a, ...) {
      qel_stream_files(path, record, c(a = a), ...)
    }
  )
  budget <- c("qel_error_xpath_budget", "qel_error_xpath", "qel_error",
              "error", "condition")
  failures <- list(
    list(label = "memory", record = "r", a = "a", args = list(max_memory = 500),
         class = "qel_error_memory_limit"),
    list(label = "field budget", record = "r", a = "count(//node())",
         budget = 5, exact = budget, record_no = 1, table = "records",
         field = "a", fields_only = TRUE),
    list(label = "predicate budget", record = "r[count(//node()) > 0]",
         a = "a", budget = 5, exact = budget, record_no = 1,
         table = "records", field = NA_character_)
  )
  for (threads in c(TRUE, FALSE)) {
    withr::local_options(qelml.threads = threads)
    for (f in failures) {
      withr::local_options(qelml.xpath_budget = f$budget)
      for (verb in names(verbs)) {
        if (isTRUE(f$fields_only) && verb == "paths") next
        label <- paste(f$label, verb, if (threads) "threads" else "inline")
        err <- tryCatch(do.call(verbs[[verb]], c(list(f$record, f$a), f$args)),
                        error = function(e) e)
        if (is.null(f[["exact"]])) {
          expect_s3_class(err, f[["class"]])
          expect_identical(class(err)[[1]], f[["class"]], label = label)
          expect_false(inherits(err, "qel_error_xpath"), label = label)
          next
        }
        expect_identical(class(err), f[["exact"]], label = label)
        expect_identical(err[["record"]], f$record_no, label = label)
        expect_identical(err[["table"]], f$table, label = label)
        expect_identical(err[["field"]], f$field, label = label)
        expect_false(grepl("table 1", conditionMessage(err)), label = label)
        expect_match(conditionMessage(err), "on record 1 ", fixed = TRUE,
                     label = label)
      }
    }
  }
})

test_that("?qel_errors lists every condition class the code raises, and no other", {
  raised <- raised_condition_classes()
  documented <- documented_condition_classes()
  # The scan finds what it should: literal classes, status classes, warnings.
  expect_true(all(c("qel_error_argument", "qel_error_depth_limit",
                    "qel_error_internal", "qel_warning_type") %in% raised))
  expect_identical(setdiff(raised, documented), character(),
                   label = "classes raised but missing from ?qel_errors")
  expect_identical(setdiff(documented, raised), character(),
                   label = "classes in ?qel_errors that nothing raises")
})
