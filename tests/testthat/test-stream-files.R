# Many files through one call: rows in file order, a file column, failures
# collected or raised as asked, any lapply().

# n small files in a fresh folder; file k holds k records, and the files
# named in `bad` are cut off after their first record.
make_files <- function(n, bad = integer()) {
  dir <- withr::local_tempfile(.local_envir = parent.frame())
  dir.create(dir)
  paths <- file.path(dir, sprintf("part%03d.xml", seq_len(n)))
  for (k in seq_len(n)) {
    recs <- sprintf("<rec id='%d-%d' n='%d'><v>%d.5</v></rec>", k, seq_len(k), k, k)
    xml <- paste0("<data>", paste(recs, collapse = ""), "</data>")
    if (k %in% bad) xml <- paste0("<data>", recs[[1]], "<rec id='broken'>")
    writeLines(xml, paths[[k]])
  }
  paths
}

test_that("records of every file come in file order with their file", {
  paths <- make_files(5)
  df <- qel_stream_files(paths, "rec", c(id = "@id", v = "v"))
  expect_identical(names(df), c("file", "id", "v"))
  expect_identical(df$file, rep(paths, 1:5))
  expect_identical(df$id, unlist(lapply(1:5, function(k) sprintf("%d-%d", k, seq_len(k)))))
  expect_identical(nrow(attr(df, "failures")), 0L)
  # the same as streaming each file and binding the results
  each <- do.call(rbind, lapply(paths, qel_stream, "rec", c(id = "@id", v = "v")))
  expect_identical(df[-1], each)
  # no file column, another name, typed columns over all files
  expect_identical(names(qel_stream_files(paths, "rec", c(id = "@id"), file_col = NULL)), "id")
  named <- qel_stream_files(paths[1:2], "rec", c(v = "v", n = "@n"), file_col = "source",
                            types = "guess")
  expect_identical(named$source, rep(paths[1:2], 1:2))
  expect_identical(named$v, c(1.5, 2.5, 2.5))
  expect_identical(named$n, c(1L, 2L, 2L))
})

test_that("a failing file stops, warns or is skipped as asked", {
  paths <- make_files(6, bad = c(2, 5))
  err <- expect_error(qel_stream_files(paths, "rec", c(id = "@id")),
                      class = "qel_parse_error")
  expect_identical(err$file, paths[[2]])
  expect_match(conditionMessage(err), "part002.xml", fixed = TRUE)

  for (mode in c("warn", "skip")) {
    warnings <- list()
    df <- withCallingHandlers(
      qel_stream_files(paths, "rec", c(id = "@id"), on_error = mode),
      warning = function(w) {
        warnings[[length(warnings) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_length(warnings, if (mode == "warn") 2L else 0L)
    if (mode == "warn") {
      expect_s3_class(warnings[[1]], "qel_warning_file")
      expect_identical(warnings[[2]]$file, paths[[5]])
    }
    # failing files give no rows; the others all theirs
    expect_identical(unique(df$file), paths[c(1, 3, 4, 6)])
    expect_identical(nrow(df), sum(c(1L, 3L, 4L, 6L)))
    f <- attr(df, "failures")
    expect_identical(f$file, paths[c(2, 5)])
    expect_identical(f$status, rep("QEL_ERR_INVALID_XML", 2))
    expect_identical(f$records, c(1L, 1L))
    expect_true(all(f$line == 2))
    expect_true(all(nzchar(f$message)))
  }
  # a file that does not exist is a failure like any other
  gone <- c(paths[[1]], file.path(dirname(paths[[1]]), "nope.xml"))
  df <- qel_stream_files(gone, "rec", c(id = "@id"), on_error = "skip")
  expect_identical(attr(df, "failures")$status, "qel_error_input")
  expect_identical(df$id, "1-1")
})

test_that("any lapply-like function maps the files, in parallel too", {
  paths <- make_files(8, bad = 3)
  calls <- 0
  counting <- function(X, FUN, ...) {
    calls <<- calls + 1
    base::lapply(rev(seq_along(X)), function(i) FUN(X[[i]]))[rev(seq_along(X))]
  }
  want <- qel_stream_files(paths, "rec", c(id = "@id"), on_error = "skip")
  got <- qel_stream_files(paths, "rec", c(id = "@id"), on_error = "skip", lapply = counting)
  expect_identical(calls, 1)
  expect_identical(got, want)
  # a mapper that loses results is caught
  short <- function(X, FUN, ...) base::lapply(X[-1], FUN)
  expect_error(qel_stream_files(paths, "rec", c(id = "@id"), lapply = short),
               class = "qel_error_argument")
  skip_on_os("windows")
  skip_on_cran()
  forked <- qel_stream_files(paths, "rec", c(id = "@id"), on_error = "skip",
                             lapply = function(X, FUN) parallel::mclapply(X, FUN, mc.cores = 2))
  expect_identical(forked, want)
})

test_that("arguments are checked once, before any file is read", {
  paths <- make_files(2)
  bad <- list(
    list(args = list(paths = 1), arg = "paths"),
    list(args = list(paths = NA_character_), arg = "paths"),
    list(args = list(paths = paths, on_error = "ignore"), arg = "on_error"),
    list(args = list(paths = paths, file_col = NA), arg = "file_col"),
    list(args = list(paths = paths, file_col = "id"), arg = "file_col"),
    list(args = list(paths = paths, lapply = "lapply"), arg = "lapply"),
    list(args = list(paths = paths, types = c(nope = "integer")), arg = "types"),
    list(args = list(paths = paths, max_depth = 0), arg = "max_depth")
  )
  for (case in bad) {
    err <- expect_error(do.call(qel_stream_files,
                                c(case$args, list(record = "rec", fields = c(id = "@id")))),
                        class = "qel_error_argument")
    expect_identical(err$argument, case$arg)
  }
  expect_error(qel_stream_files(paths, "rec[", c(id = "@id")), class = "qel_error_xpath")
})
