# Registration and the routines that report on the library itself.

test_that("the sixteen core routines and the later ones are registered in order with their argument counts", {
  routines <- getDLLRegisteredRoutines("qelml")$.Call
  expected <- c(
    C_qelml_info = 0L, C_qel_event_log = 4L, C_qel_tree_info = 2L,
    C_qel_parse = 2L, C_qel_status_names = 0L, C_qel_live_arenas = 0L,
    C_qel_parse_connection = 2L, C_qel_root = 1L, C_qel_node_info = 3L,
    C_qel_parent = 2L, C_qel_select = 5L, C_qel_text = 3L, C_qel_attrs = 2L,
    C_qel_attr = 4L, C_qel_doc_meta = 1L, C_qel_serialize = 2L,
    # typed record columns
    C_qel_guess_type = 1L, C_qel_convert_column = 2L,
    # XPath
    C_qel_xpath_compile = 3L, C_qel_xpath_eval = 5L,
    # previews for printing, writing in pieces
    C_qel_preview = 4L, C_qel_write_pieces = 3L,
    # regular files read without a connection
    C_qel_parse_file = 2L,
    # what the engine takes from Expat beyond the tokenizer's build
    C_qel_build_features = 0L,
    # the inputs of record streams
    C_qel_stream_input = 2L,
    C_qel_stream_input_bytes = 1L, C_qel_stream_input_close = 1L,
    # linked tables and structure surveys
    C_qel_tables_new = 7L, C_qel_tables_feed = 3L, C_qel_tables_add = 3L,
    C_qel_tables_count = 1L, C_qel_tables_take = 5L, C_qel_tables_free = 1L,
    C_qel_survey_new = 7L, C_qel_survey_feed = 3L, C_qel_survey_add = 3L,
    C_qel_survey_result = 1L, C_qel_survey_free = 1L,
    C_qel_tables_input_next = 2L, C_qel_tables_pump = 2L,
    C_qel_tables_drain = 1L,
    # record streams on two threads
    C_qel_pipe_new = 6L, C_qel_pipe_next = 3L, C_qel_pipe_drain = 2L,
    C_qel_pipe_count = 1L, C_qel_pipe_free = 1L,
    # structure surveys on the streaming core's worker
    C_qel_survey_pump = 2L,
    # linked tables and surveys started on the worker, which may read a file
    C_qel_tables_start = 3L, C_qel_survey_start = 3L,
    # the work budget of a survey's record predicates
    C_qel_survey_budget = 2L
  )
  got <- vapply(routines, function(r) as.integer(r$numParameters), 0L)
  expect_identical(got[seq_along(expected)], expected)
  # The single-threaded record stream's routines, which no R function
  # called, are gone: every stream runs on the record pipe.
  expect_false(any(c("C_qel_stream_new", "C_qel_stream_feed",
                     "C_qel_stream_take", "C_qel_stream_count",
                     "C_qel_stream_free", "C_qel_stream_pump") %in%
                   names(got)))
  expect_length(getDLLRegisteredRoutines("qelml")$.C, 0L)
  expect_length(getDLLRegisteredRoutines("qelml")$.External, 0L)
})

test_that("routines are reachable only through their registered symbols", {
  # Lookup by name string is switched off, so a name is not a routine.
  expect_error(.Call("C_qel_status_names", PACKAGE = "qelml"))
  expect_false(is.loaded("C_qel_status_names", PACKAGE = "qelml"))
  expect_length(.Call(C_qel_status_names), 15L)
})

test_that("R refuses a call with the wrong number of arguments", {
  expect_error(.Call(C_qel_parse, raw(0)), "expecting 2")
  expect_error(.Call(C_qel_root), "expecting 1")
  expect_error(.Call(C_qel_live_arenas, 1), "expecting 0")
})

test_that("the information list describes the linked Expat", {
  info <- .Call(C_qelml_info)
  expect_identical(names(info), c(
    "expat_version", "namespaces", "dtd", "general_entities",
    "context_bytes", "xml_char_bytes", "byteorder", "entropy", "parser_ok"
  ))
  expect_type(info$expat_version, "character")
  expect_match(info$expat_version, "^expat_[0-9]+\\.[0-9]+\\.[0-9]+$")
  expect_identical(Encoding(info$expat_version), "unknown") # plain ASCII
  for (key in c("namespaces", "dtd", "general_entities", "parser_ok")) {
    expect_true(is.logical(info[[key]]) && length(info[[key]]) == 1L &&
      !is.na(info[[key]]), label = key)
  }
  # The engine needs namespace processing; a build without it is useless.
  expect_true(info$namespaces)
  expect_true(info$parser_ok)
  expect_type(info$context_bytes, "integer")
  expect_true(info$context_bytes >= 0L)
  expect_identical(info$xml_char_bytes, 1L)
  expect_identical(info$byteorder, .Platform$endian)
  expect_true(info$entropy %in%
    c("arc4random_buf", "arc4random", "getrandom", "rand_s", "unknown"))
})

test_that("the entropy source is the first salt call the loaded Expat imports", {
  skip_on_cran()
  skip_if_not(file.exists("/proc/self/maps"), "no /proc/self/maps")
  skip_if(Sys.which("nm") == "", "no nm")
  maps <- readLines("/proc/self/maps")
  lib <- unique(sub("^.* ", "", grep("libexpat", maps, value = TRUE)))
  skip_if(length(lib) != 1L, "Expat is not loaded as a shared library of its own")
  listing <- system2("nm", c("-D", "--undefined-only", shQuote(lib)),
                     stdout = TRUE)
  imported <- sub("@.*$", "", sub("^.* ", "", trimws(listing)))
  calls <- c("arc4random_buf", "arc4random", "getrandom")
  expected <- c(intersect(calls, imported), "unknown")[1]
  expect_identical(.Call(C_qelml_info)$entropy, expected)
})

test_that("general entities follow DTD support in Expat releases before 2.6", {
  info <- .Call(C_qelml_info)
  version <- package_version(sub("^expat_", "", info$expat_version))
  if (version < "2.6.0") {
    expect_identical(info$general_entities, info$dtd)
  } else {
    expect_true(!info$general_entities || info$dtd)
  }
})

test_that("the status names cover the codes 0 to 14 in order", {
  expect_identical(.Call(C_qel_status_names), c(
    "QEL_OK", "QEL_DONE", "QEL_ERR_INVALID_ARGUMENT", "QEL_ERR_INVALID_XML",
    "QEL_ERR_ENCODING", "QEL_ERR_DOCTYPE", "QEL_ERR_UNDEFINED_ENTITY",
    "QEL_ERR_DEPTH_LIMIT", "QEL_ERR_NODE_LIMIT", "QEL_ERR_ATTR_LIMIT",
    "QEL_ERR_TEXT_LIMIT", "QEL_ERR_MEMORY_LIMIT", "QEL_ERR_MEMORY",
    "QEL_ERR_CANCELLED", "QEL_ERR_INTERNAL"
  ))
})

test_that("the live-arena count follows handles and falls back after collection", {
  base <- collect_handles()
  expect_type(base, "double")
  expect_length(base, 1L)
  # Whatever other test files left unreachable has been collected by now.
  expect_identical(base, 0)

  failed <- native_parse("<a>")
  expect_null(failed$doc)
  expect_identical(live_arenas(), base)

  first <- native_doc("<a/>")
  expect_identical(live_arenas(), base + 1)
  second <- native_doc("<b/>")
  expect_identical(live_arenas(), base + 2)

  rm(first)
  collect_handles()
  expect_identical(live_arenas(), base + 1)
  expect_identical(.Call(C_qel_root, second), 1L) # the survivor still works
  rm(second)
  collect_handles()
  expect_identical(live_arenas(), base)
})
