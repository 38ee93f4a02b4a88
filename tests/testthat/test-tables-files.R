# qel_tables() over many files: one layout, ids over the whole run, outputs
# written by the workers and read back.

test_that("tables over the parts of a dump equal the tables of the whole", {
  bib <- bib_files()
  # automatic layout, inferred from a sample spanning the files
  whole <- suppressWarnings(qel_tables(bib$whole, "article", types = "guess"))
  many <- suppressWarnings(qel_tables(bib$paths, "article", types = "guess"))
  expect_identical(attr(many, "spec"), attr(whole, "spec"))
  expect_identical(strip_files(many), whole)
  # the file each record came from, right after `.id`
  expect_identical(names(many$records)[1:2], c(".id", "file"))
  expect_identical(many$records$file, rep(bib$paths, each = 10))
  # an explicit layout with a key, a list column and types
  lay <- bib_layout()
  whole <- qel_tables(bib$whole, "article", lay, key = "id")
  many <- qel_tables(bib$paths, "article", lay, key = "id")
  expect_identical(strip_files(many), whole)
  expect_identical(nrow(attr(many, "failures")), 0L)
  # ids are unique over the run and every parent is there
  expect_false(anyDuplicated(many$author$.id) > 0)
  expect_true(all(many$aff$.parent %in% many$author$.id))
  expect_true(all(many$author$.parent %in% many$records$.id))
  # any lapply, whatever order it runs the tasks in
  backwards <- function(X, FUN, ...) rev(base::lapply(rev(X), FUN))
  expect_identical(qel_tables(bib$paths, "article", lay, key = "id",
                              lapply = backwards, batch = 1), many)
  expect_null(qel_tables(bib$paths, "article", lay, file_col = NULL)$records$file)
})

test_that("a failing file stops, warns or is left out as asked", {
  bib <- bib_files()
  writeLines("<articles><article id='x'><title>cut", bib$paths[[3]])
  lay <- bib_layout()
  err <- expect_error(qel_tables(bib$paths, "article", lay), class = "qel_parse_error")
  expect_identical(err$file, bib$paths[[3]])
  good <- qel_tables(bib$paths[-3], "article", lay)
  for (mode in c("warn", "skip")) {
    warned <- list()
    got <- withCallingHandlers(
      qel_tables(bib$paths, "article", lay, on_error = mode),
      warning = function(w) {
        warned[[length(warned) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_length(warned, if (mode == "warn") 1L else 0L)
    if (mode == "warn") expect_s3_class(warned[[1]], "qel_warning_file")
    f <- attr(got, "failures")
    expect_identical(f$file, bib$paths[[3]])
    expect_identical(f$status, "QEL_ERR_INVALID_XML")
    # the other files' tables, ids as if the bad file were not there
    expect_identical(strip_files(got), strip_files(good))
  }
  # a worker that returns nonsense fails its file
  junk <- function(X, FUN, ...) base::lapply(X, function(t) "nonsense")
  got <- qel_tables(bib$paths, "article", lay, on_error = "skip", lapply = junk)
  expect_identical(attr(got, "failures")$status, rep("qel_error_worker", 4))
  expect_identical(nrow(got$records), 0L)
})

test_that("out = writes each file's tables and qel_read_tables() reads them back as one run", {
  bib <- bib_files()
  lay <- bib_layout()
  want <- qel_tables(bib$paths, "article", lay, key = "id")
  formats <- c("rds", "csv.gz", if (requireNamespace("nanoparquet", quietly = TRUE)) "parquet")
  for (format in formats) {
    out <- file.path(bib$dir, format)
    w <- qel_tables(bib$paths, "article", lay, key = "id", out = out, format = format)
    expect_identical(w$status, rep("written", 4), label = format)
    # rows per input and table; records 1-10 come from the first file
    expect_identical(unname(w$rows[, "author"]),
                     as.double(tabulate(ceiling(want$author$.parent / 10), 4)),
                     label = format)
    back <- qel_read_tables(out)
    expect_equal(unclass(back), unclass(strip_files(want, "none")),
                 ignore_attr = TRUE, label = format)
    expect_identical(back$records$year, want$records$year, label = format)
    expect_identical(back$records$kw, want$records$kw, label = format)
    # list columns are tables of their own in CSV and Parquet
    folders <- list.dirs(out, full.names = FALSE, recursive = FALSE)
    expect_identical("records.kw" %in% folders, format != "rds", label = format)

    # resume: everything kept; one output deleted or cut short is rewritten, alone
    outputs <- list.files(out, recursive = TRUE, full.names = TRUE,
                          pattern = paste0("\\.", gsub(".", "\\.", format, fixed = TRUE), "$"))
    outputs <- outputs[basename(outputs) != "qelml-tables.rds"]
    old <- as.POSIXct("2001-01-01", tz = "UTC")
    Sys.setFileTime(outputs, old)
    gone <- file.path(out, "author", w$output[[2]])
    unlink(gone)
    again <- qel_tables(bib$paths, "article", lay, key = "id", out = out,
                        format = format, resume = TRUE)
    expect_identical(again$status, c("kept", "written", "kept", "kept"), label = format)
    untouched <- outputs[!grepl(w$output[[2]], outputs, fixed = TRUE)]
    expect_true(all(file.mtime(untouched) == old), label = format)
    expect_true(file.exists(gone), label = format)
    bytes <- readBin(gone, "raw", 1e6)
    writeBin(utils::head(bytes, -20), gone)
    expect_identical(qel_tables(bib$paths, "article", lay, key = "id", out = out,
                                format = format, resume = TRUE)$status,
                     c("kept", "written", "kept", "kept"), label = format)
    # other settings rewrite everything
    expect_identical(qel_tables(bib$paths, "article", lay, out = out,
                                format = format, resume = TRUE)$status,
                     rep("written", 4), label = format)
  }
  # a failing file is in the failures and not read back
  writeLines("<articles><article id='x'>", bib$paths[[2]])
  out <- file.path(bib$dir, "failing")
  w <- qel_tables(bib$paths, "article", lay, out = out, on_error = "skip")
  expect_identical(w$status, c("written", "failed", "written", "written"))
  expect_identical(strip_files(qel_read_tables(out)),
                   strip_files(qel_tables(bib$paths[-2], "article", lay)))
  expect_error(qel_read_tables(bib$dir), class = "qel_error_input")
  # no files at all: empty tables, an empty record of outputs
  none <- qel_tables(character(), "article", lay)
  expect_identical(vapply(none, nrow, 0L), c(records = 0L, author = 0L, aff = 0L))
  expect_identical(names(none$records), names(want$records))
  w <- qel_tables(character(), "article", lay, out = file.path(bib$dir, "none"))
  expect_identical(dim(w$rows), c(0L, 3L))
})

test_that("a worker killed while writing leaves outputs that resume completes", {
  skip_on_os("windows")
  skip_on_cran()
  bib <- bib_files()
  lay <- bib_layout()
  out <- file.path(bib$dir, "out")
  # The worker of the third file dies after writing its first table.
  dying <- function(X, FUN, ...) {
    base::lapply(X, function(task) {
      job <- parallel::mcparallel({
        if (any(grepl("part3", task$path))) {
          environment(FUN)$one <- local({
            one <- environment(FUN)$one
            function(path, output, job) {
              job$layout$name <- job$layout$name[1]
              job$layout$folder <- job$layout$folder[1]
              one(path, output, job)
              tools::pskill(Sys.getpid(), tools::SIGKILL)
            }
          })
        }
        FUN(task)
      })
      suppressWarnings(parallel::mccollect(job, wait = TRUE))[[1]]
    })
  }
  got <- qel_tables(bib$paths, "article", lay, out = out, on_error = "skip",
                    lapply = dying, batch = 1)
  expect_identical(got$status, c("written", "written", "failed", "written"))
  expect_identical(attr(got, "failures")$status, "qel_error_worker")
  done <- qel_tables(bib$paths, "article", lay, out = out, resume = TRUE)
  expect_identical(done$status, c("kept", "kept", "written", "kept"))
  expect_identical(strip_files(qel_read_tables(out)),
                   strip_files(qel_tables(bib$paths, "article", lay)))
})

test_that("future workers in separate processes read the files and write the outputs", {
  skip_on_cran()
  skip_if_not_installed("future")
  skip_if_not_installed("future.apply")
  bib <- bib_files()
  lay <- bib_layout()
  want <- qel_tables(bib$paths, "article", lay)
  withr::defer(future::plan(future::sequential))
  future::plan(future::multisession, workers = 2L)
  got <- qel_tables(bib$paths, "article", lay, lapply = future.apply::future_lapply,
                    batch = 1)
  expect_identical(got, want)
  out <- file.path(bib$dir, "out")
  w <- qel_tables(bib$paths, "article", lay, out = out,
                  lapply = future.apply::future_lapply, batch = 1)
  expect_identical(w$status, rep("written", 4))
  expect_identical(strip_files(qel_read_tables(out)), strip_files(want))
})

test_that("qel_stream_files() keeps every match of `multiple` columns", {
  bib <- bib_files()
  fields <- c(id = "@id", kw = "keywords/keyword")
  got <- qel_stream_files(bib$paths, "article", fields, multiple = "kw")
  want <- qel_stream(bib$whole, "article", fields, multiple = "kw")
  expect_identical(got[-1], want)
  expect_type(got$kw, "list")
  out <- file.path(bib$dir, "rows")
  w <- qel_stream_files(bib$paths, "article", fields, multiple = "kw", out = out)
  expect_identical(readRDS(w$output[[1]])$kw, want$kw[1:10])
  # list columns do not fit CSV
  expect_error(qel_stream_files(bib$paths, "article", fields, multiple = "kw",
                                out = out, format = "csv.gz"),
               class = "qel_error_argument")
  # and the outputs' signature knows `multiple`
  expect_identical(qel_stream_files(bib$paths, "article", fields, out = out,
                                    resume = TRUE)$status, rep("written", 4))
})

test_that("values left out of an inferred layout keep their record over the run", {
  bib <- bib_files()
  # a sample of one record from each of the first two files leaves many
  # values unplaced, in every file
  warned <- list()
  many <- withCallingHandlers(
    qel_tables(bib$paths, "article", infer = 2),
    warning = function(w) {
      warned[[length(warned) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  un <- many$.unplaced
  expect_length(warned, 1L)
  expect_s3_class(warned[[1]], "qel_warning_unplaced")
  expect_equal(warned[[1]]$count, nrow(un))
  expect_true(nrow(un) > 0)
  rec <- match(un$.record, many$records$.id)
  expect_false(anyNA(rec))
  # each value stands in the article of its record, in that record's file
  ids <- many$records$id[rec]
  expect_false(anyNA(ids))
  text <- unlist(lapply(bib$paths, readLines))
  line <- text[match(ids, sub("^<article id='([^']+)'.*$", "\\1", text))]
  expect_true(all(mapply(grepl, un$value, line, fixed = TRUE)))
  expect_true(length(unique(many$records$file[rec])) > 2)
  # the row each stands under is a row of its table over the whole run,
  # and that row belongs to the value's own record
  parent_of <- character()
  walk <- function(t, name) {
    for (child in names(t$children)) {
      parent_of[[child]] <<- name
      walk(t$children[[child]], child)
    }
  }
  walk(attr(many, "spec"), "records")
  record_of <- function(tab, id) {
    while (tab != "records") {
      id <- many[[tab]]$.parent[match(id, many[[tab]]$.id)]
      tab <- parent_of[[tab]]
    }
    id
  }
  for (tab in unique(un$.table)) {
    at <- un$.table == tab
    expect_true(all(un$.parent[at] %in% many[[tab]]$.id), label = tab)
    expect_identical(record_of(tab, un$.parent[at]), un$.record[at],
                     label = tab)
  }
})

test_that("qel_read_tables() reconciles types guessed differently per file", {
  dir <- withr::local_tempfile()
  dir.create(dir)
  docs <- c("<d><r n='1' v='1'/><r n='2' v='2'/></d>",   # integer, integer
            "<d><r n='1.5'/><r n='3' v='x'/></d>",       # double, character
            "<d><r/><r/></d>")                           # no values
  paths <- file.path(dir, sprintf("f%d.xml", 1:3))
  for (k in 1:3) writeLines(docs[[k]], paths[[k]])
  out <- file.path(dir, "out")
  qel_tables(paths, "r", c(n = "@n", v = "@v"), types = "guess", out = out)
  back <- expect_warning(qel_read_tables(out), class = "qel_warning_type")
  back <- suppressWarnings(qel_read_tables(out))
  # integer and double make double; a file without values takes the others' type
  expect_identical(back$records$n, c(1, 2, 1.5, 3, NA, NA))
  # integer and character make character, no value lost
  expect_identical(back$records$v, c("1", "2", NA, "x", NA, NA))
  expect_identical(back$records$.id, as.double(1:6))
})
