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
  # a mapper that loses a task's results fails that task's files
  short <- function(X, FUN, ...) base::lapply(X[-1], FUN)
  err <- expect_error(qel_stream_files(paths, "rec", c(id = "@id"), lapply = short),
                      class = "qel_error_worker")
  expect_identical(err$file, paths[[1]])
  lost <- qel_stream_files(paths, "rec", c(id = "@id"), on_error = "skip",
                           lapply = short, batch = 1)
  expect_identical(attr(lost, "failures")$file, paths[c(1, 3)])
  expect_identical(lost[lost$file != paths[[1]], ], want[want$file != paths[[1]], ],
                   ignore_attr = TRUE)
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
    list(args = list(paths = paths, max_depth = 0), arg = "max_depth"),
    # `...` takes only qel_read()'s limits and switches
    list(args = list(paths = paths, callback = identity), arg = "callback"),
    list(args = list(paths = paths, chunk = 10), arg = "chunk"),
    list(args = list(paths = paths, progress = TRUE), arg = "progress"),
    list(args = list(paths = paths, max_dpeth = 10), arg = "max_dpeth"),
    list(args = list(paths = paths, out = 1), arg = "out"),
    list(args = list(paths = paths, out = paths[[1]]), arg = "out"),
    list(args = list(paths = paths, out = tempfile(), format = "parquet"), arg = "format"),
    list(args = list(paths = paths, out = tempfile(), resume = NA), arg = "resume"),
    list(args = list(paths = paths, resume = TRUE), arg = "resume"),
    list(args = list(paths = paths, batch = 0), arg = "batch")
  )
  for (case in bad) {
    err <- expect_error(do.call(qel_stream_files,
                                c(case$args, list(record = "rec", fields = c(id = "@id")))),
                        class = "qel_error_argument")
    expect_identical(err$argument, case$arg)
    if (case$arg %in% c("callback", "chunk", "progress", "max_dpeth")) {
      expect_match(conditionMessage(err), paste0("`", case$arg, "`"), fixed = TRUE)
    }
  }
  expect_error(qel_stream_files(paths, "rec[", c(id = "@id")), class = "qel_error_xpath")
})

test_that("a result that is not its file's records fails that file only", {
  paths <- make_files(4)
  fields <- c(id = "@id")
  want <- qel_stream_files(paths, "rec", fields)
  # Each mapper spoils the result of the second task (file 2, with
  # batch = 1) in one way; `failed` are the files that must fail.
  tamper <- function(spoil) {
    function(X, FUN) {
      r <- base::lapply(X, FUN)
      spoil(r)
    }
  }
  cases <- list(
    list(what = "NULL", failed = 2,
         lapply = tamper(function(r) { r[2] <- list(NULL); r })),
    list(what = "a string", failed = 2,
         lapply = tamper(function(r) { r[[2]] <- "done"; r })),
    list(what = "a data frame of other columns", failed = 2,
         lapply = tamper(function(r) { r[[2]] <- data.frame(x = 1); r })),
    list(what = "a file's data frame of other columns", failed = 2,
         lapply = tamper(function(r) { r[[2]][[1]]$result <- data.frame(x = "a"); r })),
    list(what = "a file's NULL", failed = 2,
         lapply = tamper(function(r) { r[[2]][[1]]["result"] <- list(NULL); r })),
    list(what = "a result given twice", failed = 2,
         lapply = tamper(function(r) c(r, r[2]))),
    list(what = "a foreign result in place of another", failed = 2:3,
         lapply = tamper(function(r) { r[[2]] <- r[[3]]; r })),
    list(what = "a result labelled with another path", failed = 2,
         lapply = tamper(function(r) { r[[2]][[1]]$path <- paths[[1]]; r })),
    list(what = "a shorter list", failed = 4,
         lapply = tamper(function(r) r[-4])),
    list(what = "no list at all", failed = 1:4,
         lapply = function(X, FUN) "finished"),
    list(what = "an error of the mapper", failed = 1:4,
         lapply = function(X, FUN) stop("no workers left"))
  )
  for (case in cases) {
    got <- qel_stream_files(paths, "rec", fields, on_error = "skip",
                            lapply = case$lapply, batch = 1)
    f <- attr(got, "failures")
    expect_identical(f$file, paths[case$failed], label = case$what)
    expect_identical(f$status, rep("qel_error_worker", length(case$failed)),
                     label = case$what)
    # the other files keep their rows, each under its own file
    keep <- !want$file %in% paths[case$failed]
    expect_identical(got, want[keep, ], ignore_attr = TRUE, label = case$what)
    err <- expect_error(qel_stream_files(paths, "rec", fields, lapply = case$lapply,
                                         batch = 1),
                        class = "qel_error_worker")
    expect_identical(err$file, paths[[case$failed[[1]]]], label = case$what)
  }
  mapper_error <- expect_error(
    qel_stream_files(paths, "rec", fields, lapply = cases[[11]]$lapply),
    class = "qel_error_worker")
  expect_match(conditionMessage(mapper_error), "no workers left", fixed = TRUE)

  # results that come back in another order are matched by their paths
  backwards <- function(X, FUN) rev(base::lapply(X, FUN))
  expect_identical(qel_stream_files(paths, "rec", fields, lapply = backwards, batch = 1),
                   want)
  expect_identical(qel_stream_files(paths, "rec", fields, lapply = backwards, batch = 3),
                   want)

  skip_on_os("windows")
  skip_on_cran()
  # a forked worker that is killed, or fails outside the reading
  on_second <- function(act) {
    function(X, FUN) {
      suppressWarnings(parallel::mclapply(seq_along(X), function(i) {
        if (i == 2) act()
        FUN(X[[i]])
      }, mc.cores = 2, mc.preschedule = FALSE))
    }
  }
  killed <- on_second(function() tools::pskill(Sys.getpid(), tools::SIGKILL))
  failing <- on_second(function() stop("worker fell over"))
  for (mapper in list(killed, failing)) {
    got <- qel_stream_files(paths, "rec", fields, on_error = "skip",
                            lapply = mapper, batch = 1)
    expect_identical(attr(got, "failures")$file, paths[[2]])
    expect_identical(got, want[want$file != paths[[2]], ], ignore_attr = TRUE)
  }
  got <- qel_stream_files(paths, "rec", fields, on_error = "skip", lapply = failing,
                          batch = 1)
  expect_match(attr(got, "failures")$message, "worker fell over", fixed = TRUE)
})

# Reads every output of a qel_stream_files(out = ) table back.
read_outputs <- function(written) {
  lapply(written$output[!is.na(written$output)], function(o) {
    if (endsWith(o, ".rds")) readRDS(o) else utils::read.csv(o, colClasses = "character")
  })
}

test_that("with `out`, each file's rows are written to a file of its own", {
  paths <- make_files(5, bad = 4)
  # a second folder with files of the same names
  twins <- file.path(withr::local_tempfile(), basename(paths[1:2]))
  dir.create(dirname(twins[[1]]))
  file.copy(paths[1:2], twins)
  inputs <- c(paths, twins)
  fields <- c(id = "@id", v = "v")
  out <- file.path(withr::local_tempfile(), "deep", "out")
  for (format in c("rds", "csv.gz")) {
    written <- qel_stream_files(inputs, "rec", fields, on_error = "skip",
                                out = out, format = format)
    expect_identical(names(written), c("input", "output", "rows", "status"))
    expect_identical(written$input, inputs)
    expect_identical(written$status, ifelse(seq_along(inputs) == 4, "failed", "written"))
    expect_identical(written$rows, c(1L, 2L, 3L, NA, 5L, 1L, 2L))
    expect_identical(attr(written, "failures")$file, paths[[4]])
    ok <- !is.na(written$output)
    expect_identical(ok, seq_along(inputs) != 4)
    # one output per input, in `out`, no two alike, nothing else left there
    expect_identical(dirname(written$output[ok]), rep(normalizePath(out), 6))
    expect_true(all(endsWith(written$output[ok], paste0(".", format))))
    expect_false(anyDuplicated(written$output[ok]) > 0)
    expect_true(all(startsWith(basename(written$output[ok]),
                               sub("\\.xml$", "-", basename(inputs[ok])))))
    expect_setequal(list.files(out, pattern = paste0("\\.", format, "$"), all.files = TRUE),
                    basename(written$output[ok]))
    expect_length(list.files(out, pattern = "\\.(tmp|body)$", all.files = TRUE), 0)
    # no inputs, no outputs
    none <- qel_stream_files(character(), "rec", fields, out = out, format = format)
    expect_identical(nrow(none), 0L)
    expect_identical(names(none), names(written))
    # each holds what qel_stream_files() gives for its file alone
    back <- read_outputs(written)
    for (k in seq_along(back)) {
      alone <- qel_stream_files(inputs[ok][[k]], "rec", fields)
      expect_identical(back[[k]], alone, ignore_attr = TRUE)
    }
  }
  # the same outputs through forked workers
  skip_on_os("windows")
  skip_on_cran()
  forked <- qel_stream_files(inputs, "rec", fields, on_error = "skip", out = out,
                             format = "csv.gz",
                             lapply = function(X, FUN) parallel::mclapply(X, FUN, mc.cores = 2),
                             batch = 2)
  expect_identical(forked$output, written$output)
  expect_identical(forked$rows, c(1L, 2L, 3L, NA, 5L, 1L, 2L))
})

test_that("csv.gz outputs write NA bare and \"NA\" quoted, and read back exactly as the help says", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "na.xml")
  # A missing value, the string "NA", a string with a comma, quotes and a
  # line break, an empty string.
  writeLines(c("<d><r v='NA' n='1'/><r n='2'/>",
               "<r v='a,&quot;b&quot;&#10;c' n='3'/><r v='' n='4'/></d>"), path)
  written <- qel_stream_files(path, "r", c(v = "@v", n = "@n"), out = dir,
                              format = "csv.gz", file_col = NULL)
  lines <- readLines(written$output)
  expect_identical(lines[2:3], c("\"NA\",\"1\"", "NA,\"2\""))
  want <- c("NA", NA, "a,\"b\"\nc", "")
  # What the help warns of: read.csv() takes the string for missing.
  expect_identical(utils::read.csv(written$output)$v[1:2], c(NA_character_, NA))
  skip_if_not_installed("readr")
  back <- readr::with_edition(1, readr::read_csv(
    written$output, na = "NA", quoted_na = FALSE,
    col_types = readr::cols(.default = "c")))
  expect_identical(back$v, want)
  expect_identical(back$n, c("1", "2", "3", "4"))
})

test_that("with `out`, types are set per file; explicit types agree", {
  dir <- withr::local_tempfile()
  dir.create(dir)
  paths <- file.path(dir, c("whole.xml", "halves.xml"))
  writeLines("<d><r n='1'/><r n='2'/></d>", paths[[1]])
  writeLines("<d><r n='1.5'/><r n='x'/></d>", paths[[2]])
  out <- file.path(dir, "out")
  guessed <- read_outputs(qel_stream_files(paths, "r", c(n = "@n"), types = "guess",
                                           out = out))
  expect_identical(guessed[[1]]$n, c(1L, 2L))
  expect_identical(guessed[[2]]$n, c("1.5", "x"))
  expect_warning(
    fixed <- read_outputs(qel_stream_files(paths, "r", c(n = "@n"),
                                           types = c(n = "double"), out = out)),
    class = "qel_warning_type")
  expect_identical(fixed[[1]]$n, c(1, 2))
  expect_identical(fixed[[2]]$n, c(1.5, NA))
})

test_that("`resume` keeps complete outputs made the same way, and only those", {
  paths <- make_files(4)
  out <- withr::local_tempfile()
  first <- qel_stream_files(paths, "rec", c(id = "@id"), out = out)
  expect_identical(first$status, rep("written", 4))
  bytes <- lapply(first$output, readBin, what = "raw", n = 1e6)
  # rerun: everything kept, nothing rewritten
  mark <- function(o) Sys.setFileTime(o, as.POSIXct("2001-01-01", tz = "UTC"))
  mark(first$output)
  again <- qel_stream_files(paths, "rec", c(id = "@id"), out = out, resume = TRUE)
  expect_identical(again$status, rep("kept", 4))
  expect_identical(again$rows, first$rows)
  expect_identical(again$output, first$output)
  expect_true(all(format(file.mtime(first$output), "%Y") == "2001"))

  # spoil outputs in ways resume must notice: cut short, not ours, gone,
  # made from other settings
  o <- first$output
  writeBin(utils::head(bytes[[1]], -10), o[[1]])
  writeBin(charToRaw("not an output"), o[[2]])
  unlink(o[[3]])
  spoilt <- qel_stream_files(paths, "rec", c(id = "@id"), out = out, resume = TRUE)
  expect_identical(spoilt$status, c("written", "written", "written", "kept"))
  expect_identical(lapply(o, readBin, what = "raw", n = 1e6), bytes)
  for (change in list(list(fields = c(id = "@id", v = "v")),
                      list(fields = c(key = "@id")),
                      list(record = "/data/rec"),
                      list(types = "guess"),
                      list(file_col = "source"),
                      list(max_depth = 10),
                      list(max_text = 1000, comments = TRUE))) {
    args <- utils::modifyList(list(paths = paths, record = "rec", fields = c(id = "@id"),
                                   out = out, resume = TRUE), change)
    redone <- do.call(qel_stream_files, args)
    expect_identical(redone$status, rep("written", 4),
                     label = paste(names(change), collapse = " "))
  }
  # A limit named at the value it has anyway changes nothing.
  default_depth <- eval(formals(qel_options)$max_depth)
  args$max_depth <- default_depth
  args$max_text <- NULL
  args$comments <- NULL
  expect_identical(do.call(qel_stream_files, args)$status, rep("written", 4))
  expect_identical(do.call(qel_stream_files, args)$status, rep("kept", 4))
  args$max_depth <- NULL
  expect_identical(do.call(qel_stream_files, args)$status, rep("kept", 4))

  # An input changed since its output was written is read again: more
  # records (a new size), or the same size and another modification time.
  base_args <- list(paths = paths, record = "rec", fields = c(id = "@id"),
                    out = out, resume = TRUE)
  do.call(qel_stream_files, base_args)
  writeLines(paste0("<data>", strrep("<rec id='9'/>", 10), "</data>"),
             paths[[1]])
  Sys.setFileTime(paths[[3]], file.mtime(paths[[3]]) - 3600)
  changed <- do.call(qel_stream_files, base_args)
  expect_identical(changed$status, c("written", "kept", "written", "kept"))
  expect_identical(changed$rows, c(10L, 2L, 3L, 4L))
  expect_identical(readRDS(changed$output[[1]])$id, rep("9", 10))

  # a file that now fails takes its earlier output with it
  writeLines("<data><rec id='x'>", paths[[2]])
  now <- qel_stream_files(paths, "rec", c(id = "@id"), out = out, on_error = "skip")
  expect_identical(now$status, c("written", "failed", "written", "written"))
  expect_false(file.exists(o[[2]]))
})

test_that("a worker killed mid-file leaves its output absent or whole", {
  skip_on_os("windows")
  skip_on_cran()
  dir <- withr::local_tempfile()
  dir.create(dir)
  records <- function(path, n) {
    writeLines(c("<data>", sprintf("<rec id='%d'><v>%d.5</v></rec>", seq_len(n), seq_len(n)),
                 "</data>"), path)
    path
  }
  # a file that takes seconds to read, and one quickly read but slowly
  # written (as CSV)
  long <- records(file.path(dir, "long.xml"), 100000)
  short <- records(file.path(dir, "short.xml"), 20000)
  out <- file.path(dir, "out")
  fields <- c(id = "@id", v = "v")
  leftovers <- function() list.files(out, pattern = "\\.(tmp|body)$", all.files = TRUE)
  # Runs each task in a forked child and kills it when `when()` says so.
  killing <- function(when) {
    function(X, FUN) {
      base::lapply(X, function(task) {
        job <- parallel::mcparallel(FUN(task))
        started <- Sys.time()
        while (!when(started)) Sys.sleep(0.002)
        tools::pskill(job$pid, tools::SIGKILL)
        suppressWarnings(parallel::mccollect(job, wait = TRUE))[[1]]
      })
    }
  }
  # killed while reading: no output, nothing begun
  got <- qel_stream_files(long, "rec", fields, out = out, format = "csv.gz",
                          on_error = "skip",
                          lapply = killing(function(t) Sys.time() - t > 0.1))
  expect_identical(got$status, "failed")
  expect_identical(attr(got, "failures")$status, "qel_error_worker")
  expect_length(list.files(out, all.files = TRUE, no.. = TRUE), 0)

  # killed while writing: absent (a temporary file left) or complete (killed
  # after the rename, before its result went back)
  writing <- function(t) length(leftovers()) > 0 || Sys.time() - t > 60
  got <- qel_stream_files(short, "rec", fields, out = out, format = "csv.gz",
                          on_error = "skip", lapply = killing(writing))
  output <- list.files(out, pattern = "\\.csv\\.gz$", full.names = TRUE)
  if (length(output) == 0) {
    expect_identical(got$status, "failed")
    expect_identical(attr(got, "failures")$status, "qel_error_worker")
    expect_true(length(leftovers()) > 0)
  } else {
    expect_identical(nrow(utils::read.csv(output)), 20000L)
  }
  # the rerun completes it
  done <- qel_stream_files(short, "rec", fields, out = out, format = "csv.gz",
                           resume = TRUE)
  expect_identical(done$status, if (length(output) == 0) "written" else "kept")
  expect_identical(nrow(utils::read.csv(done$output)), 20000L)
})

test_that("future workers in separate R processes read the files", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  skip_if_not_installed("parallelly")
  paths <- make_files(6, bad = 4)
  fields <- c(id = "@id", v = "v")
  want <- qel_stream_files(paths, "rec", fields, on_error = "skip", types = "guess")
  out <- withr::local_tempfile()
  want_out <- qel_stream_files(paths, "rec", fields, on_error = "skip",
                               out = withr::local_tempfile())
  withr::defer(future::plan(future::sequential))
  cl <- parallelly::makeClusterPSOCK(2L, rscript_libs = .libPaths(), verbose = FALSE)
  withr::defer(parallel::stopCluster(cl))
  plans <- list(
    cluster = function() future::plan(future::cluster, workers = cl),
    multisession = function() future::plan(future::multisession, workers = 2L)
  )
  for (name in names(plans)) {
    plans[[name]]()
    got <- qel_stream_files(paths, "rec", fields, on_error = "skip", types = "guess",
                            lapply = future.apply::future_lapply, batch = 2)
    # failures on a worker come back as with base::lapply
    expect_identical(got, want, label = name)
    written <- qel_stream_files(paths, "rec", fields, on_error = "skip", out = out,
                                lapply = future.apply::future_lapply, batch = 2)
    expect_identical(written$status, want_out$status, label = name)
    expect_identical(written$rows, want_out$rows, label = name)
    expect_identical(attr(written, "failures"), attr(want_out, "failures"), label = name)
    # the workers are other processes
    pids <- future.apply::future_lapply(1:2, function(i) Sys.getpid())
    expect_false(Sys.getpid() %in% unlist(pids), label = name)
  }
  # a worker that dies is reported as the mapper's error, not waited for
  # (under the multisession plan, the last above)
  dying <- function(X, FUN) {
    future.apply::future_lapply(X, function(task) {
      if (any(grepl("part002", task$path))) quit(save = "no", status = 1)
      FUN(task)
    })
  }
  got <- qel_stream_files(paths, "rec", fields, on_error = "skip", lapply = dying,
                          batch = 1)
  f <- attr(got, "failures")
  expect_true(paths[[2]] %in% f$file)
  expect_true(all(f$status[f$file == paths[[2]]] == "qel_error_worker"))
  expect_match(f$message[f$file == paths[[2]]], "`lapply` failed", fixed = TRUE)
})
