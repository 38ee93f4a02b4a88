# Streams on two threads and on one.  Every streaming test runs again here
# with options(qelml.threads = FALSE), against the same expected results, so
# both ways give the same rows, chunks, errors and records; then what only
# the worker thread can get wrong: interrupts while R waits for it, faults
# and callback errors with it running, damaged compressed input.

test_that("the option qelml.threads must be TRUE or FALSE", {
  withr::local_options(qelml.threads = NA)
  err <- tryCatch(qel_stream("<d><r/></d>", "r", "@id"),
                  qel_error = function(e) e)
  expect_s3_class(err, "qel_error_argument")
  expect_match(conditionMessage(err), "qelml.threads", fixed = TRUE)
})

for (file in c("test-stream.R", "test-stream-files.R")) {
  local({
    withr::local_options(qelml.threads = FALSE)
    source(test_path(file), local = environment())
  })
}

test_that("both ways give identical chunks, failures and records", {
  xml <- paste0("<d>", paste0("<r id='", 1:2500, "'><v>", (1:2500) %% 7,
                              "</v></r>", collapse = ""), "<bad></d>")
  run <- function(threads, chunk) {
    withr::local_options(qelml.threads = threads)
    chunks <- list()
    err <- tryCatch(
      qel_stream(xml, "r", c("@id", "v"), chunk = chunk,
                 callback = function(df) chunks[[length(chunks) + 1]] <<- df),
      qel_error = function(e) e)
    list(chunks = chunks, class = class(err), message = conditionMessage(err),
         records = err$records, byte = err$byte_offset)
  }
  for (chunk in c(1, 7, 1000, 5000)) {
    on <- run(TRUE, chunk)
    expect_identical(on, run(FALSE, chunk), info = chunk)
    expect_identical(nrow(on$records) + length(on$chunks) * chunk, 2500)
  }
})

test_that("a truncated gzip file stops the stream with its records", {
  base <- collect_handles()
  xml <- paste0("<d>", strrep("<r><v>some value here</v></r>", 30000), "</d>")
  path <- tempfile(fileext = ".gz")
  con <- gzfile(path, "wb")
  writeBin(charToRaw(xml), con)
  close(con)
  bytes <- readBin(path, "raw", file.size(path))
  writeBin(bytes[seq_len(length(bytes) %/% 2)], path)
  on.exit(unlink(path))
  for (threads in c(TRUE, FALSE)) {
    withr::local_options(qelml.threads = threads)
    err <- tryCatch(qel_stream(path, "r", "v"), qel_error = function(e) e)
    expect_s3_class(err, "qel_error_connection")
    expect_match(conditionMessage(err), "compressed data ends early",
                 fixed = TRUE)
    # What was decoded before the cut arrived as records.
    expect_gt(nrow(err$records), 1000)
    expect_true(all(err$records$v == "some value here"))
  }
  expect_identical(collect_handles(), base)
})

test_that("an interrupt while R waits for the worker stops and joins it", {
  skip_on_cran()
  skip_on_os("windows")
  # Each record costs the worker much more than R: its field compares every
  # value with every other.  R spends the stream waiting, and the interrupt
  # arrives there, a second in: the stream would take several seconds of
  # CPU time (more on a loaded machine), so it cannot end first.
  xml <- paste0("<d>", strrep(paste0("<r>", strrep("<v>x</v>", 1500), "</r>"),
                              300), "</d>")
  base <- collect_handles()
  system(sprintf("sleep 1 && kill -INT %d", Sys.getpid()), wait = FALSE)
  got <- tryCatch(
    qel_stream(xml, "r", c(n = "count(v[. = ../v])"), chunk = 10,
               callback = function(df) NULL),
    interrupt = function(i) "interrupted")
  expect_identical(got, "interrupted")
  expect_identical(collect_handles(), base)
})

test_that("many streams started and abandoned leave no worker behind", {
  base <- collect_handles()
  xml <- paste0("<d>", strrep("<r><v>1</v></r>", 20000), "</d>")
  for (i in 1:20) {
    expect_error(qel_stream(xml, "r", "v", chunk = 5,
                            callback = function(df) stop("enough")),
                 "enough")
  }
  expect_identical(collect_handles(), base)
})

test_that("encodings Expat does not know are described on R's thread", {
  # windows-1252 (single bytes, a table) and Shift_JIS (two-byte
  # characters, each converted as the worker meets it).
  cases <- list(
    list(enc = "windows-1252", text = "caf\u00e9 \u20ac5"),
    list(enc = "Shift_JIS", text = "\u65e5\u672c\u8a9e")
  )
  for (case in cases) {
    body <- iconv(case$text, "UTF-8", case$enc, toRaw = TRUE)[[1]]
    skip_if(is.null(body), paste("no", case$enc, "converter"))
    xml <- c(charToRaw(sprintf("<?xml version='1.0' encoding='%s'?><d>",
                               case$enc)),
             charToRaw("<r><v>"), body, charToRaw("</v></r></d>"))
    for (threads in c(TRUE, FALSE)) {
      withr::local_options(qelml.threads = threads)
      got <- qel_stream(xml, "r", "v")
      expect_identical(got$v, enc2utf8(case$text),
                       info = paste(case$enc, threads))
    }
  }
})

test_that("every streaming routine refuses a handle of another kind", {
  doc <- qel_read("<d><r><a>1</a></r></d>")
  wrong <- doc$ptr # a document handle: an address, but not a stream's tag
  opts <- stream_options(list())
  pipe <- .Call(C_qel_pipe_new, "r", "a", list(character(), character()),
                opts, c(1, 1, 0, NA), charToRaw("<d><r><a>1</a></r></d>"))
  on.exit(.Call(C_qel_pipe_free, pipe), add = TRUE)
  input <- .Call(C_qel_stream_input, charToRaw("<d/>"), opts)
  on.exit(.Call(C_qel_stream_input_close, input), add = TRUE)
  # Each routine with the wrong handle in one place, its other arguments
  # valid.
  calls <- list(
    pipe_next = function() .Call(C_qel_pipe_next, wrong, "a", NULL),
    pipe_next_input = function() .Call(C_qel_pipe_next, pipe, "a", wrong),
    pipe_drain = function() .Call(C_qel_pipe_drain, wrong, "a"),
    pipe_count = function() .Call(C_qel_pipe_count, wrong),
    pipe_free = function() .Call(C_qel_pipe_free, wrong),
    input_bytes = function() .Call(C_qel_stream_input_bytes, wrong),
    input_close = function() .Call(C_qel_stream_input_close, wrong),
    tables_feed = function() .Call(C_qel_tables_feed, wrong, raw(0), TRUE),
    tables_add = function() .Call(C_qel_tables_add, wrong, doc$ptr, 0L),
    tables_count = function() .Call(C_qel_tables_count, wrong),
    tables_take = function() {
      .Call(C_qel_tables_take, wrong, 1, list(FALSE), integer(), FALSE)
    },
    tables_free = function() .Call(C_qel_tables_free, wrong),
    tables_input_next = function() .Call(C_qel_tables_input_next, wrong, NULL),
    tables_pump = function() .Call(C_qel_tables_pump, wrong, NULL),
    tables_start = function() {
      .Call(C_qel_tables_start, wrong, c(1, 1, 1), NULL)
    },
    survey_feed = function() .Call(C_qel_survey_feed, wrong, raw(0), TRUE),
    survey_add = function() .Call(C_qel_survey_add, wrong, doc$ptr, 0L),
    survey_result = function() .Call(C_qel_survey_result, wrong),
    survey_free = function() .Call(C_qel_survey_free, wrong),
    survey_pump = function() .Call(C_qel_survey_pump, wrong, NULL),
    survey_start = function() .Call(C_qel_survey_start, wrong, NULL, TRUE),
    survey_budget = function() .Call(C_qel_survey_budget, wrong, 10)
  )
  for (name in names(calls)) {
    err <- tryCatch(native(calls[[name]]()), error = function(e) e)
    expect_s3_class(err, "qel_error")
    expect_match(conditionMessage(err), "^qelml: not a ", label = name)
  }
  # The document is untouched and the pipe still works.
  expect_identical(as.character(doc), "<d><r><a>1</a></r></d>")
  got <- .Call(C_qel_pipe_next, pipe, "a", NULL)
  expect_identical(got[[1]]$a, "1")
})
