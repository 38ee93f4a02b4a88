# The fixture documents of tests/files, against the outcomes their index
# lists, through every way of handing input to qel_read().

test_that("the index lists every fixture file once, each with an outcome", {
  index <- fixture_index()
  on_disk <- sort(list.files(files_dir(), pattern = "\\.xml$"))
  expect_gt(length(on_disk), 0)
  expect_identical(sort(index$file), on_disk)
  expect_false(anyDuplicated(index$file) > 0)
  expect_true(all(nzchar(index$shows)))
  expect_true(all(index$outcome == "ok" | startsWith(index$outcome, "QEL_ERR_")))
})

# The outcome of one read: "ok" with the serialized document, or the status
# name with the error's position.
read_summary <- function(x) {
  res <- qel_read_result(x)
  if (is.null(res$error)) {
    list(outcome = "ok", xml = as.character(res$doc))
  } else {
    e <- res$error
    list(outcome = e$name, at = c(e$line, e$column, e$byte_offset))
  }
}

test_that("each fixture reads to its listed outcome from a path, raw bytes and a connection", {
  index <- fixture_index()
  for (i in seq_len(nrow(index))) {
    path <- fixture_path(index$file[i])
    bytes <- readBin(path, "raw", file.size(path))
    from_path <- read_summary(path)
    expect_identical(from_path$outcome, index$outcome[i], label = index$file[i])
    expect_identical(read_summary(bytes), from_path, label = index$file[i])
    con <- file(path, "rb")
    expect_identical(read_summary(con), from_path, label = index$file[i])
    close(con)
    if (identical(from_path$outcome, "ok")) {
      # What is written out reads back to the same text.
      expect_identical(read_summary(from_path$xml)$xml, from_path$xml,
                       label = index$file[i])
    }
  }
})
