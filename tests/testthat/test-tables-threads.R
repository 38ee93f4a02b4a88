# Linked tables on two threads and on one.  The table tests run again here
# with options(qelml.threads = FALSE), against the same expected results;
# then what only the worker thread can get wrong: the records handed over
# to R in a batch while the worker fills the next, files the worker reads
# itself, encodings it asks R about, faults, callback errors and interrupts
# with it running.

for (file in c("test-tables.R", "test-paths.R")) {
  local({
    withr::local_options(qelml.threads = FALSE)
    source(test_path(file), local = environment())
  })
}

# Records with 0-3 children each, then a fault when asked: at the end, or
# (fault = "mid") after the first half of the records.
threads_bib <- function(n, fault = FALSE) {
  recs <- vapply(seq_len(n), function(i) {
    kids <- strrep(sprintf("<a n='%d'>x%d</a>", i, i), i %% 4)
    sprintf("<r id='%d'><t>%s</t>%s</r>", i, i %% 5, kids)
  }, "")
  if (identical(fault, "mid")) {
    half <- seq_len(n %/% 2)
    return(paste0("<d>", paste(recs[half], collapse = ""), "<bad attr></x>",
                  paste(recs[-half], collapse = ""), "</d>"))
  }
  paste0("<d>", paste(recs, collapse = ""), if (fault) "<bad></d>" else "</d>")
}

test_that("tables are identical with the worker thread and without", {
  spec <- list(fields = c(id = "@id", t = "t"),
               children = list(a = qel_table("a", c(n = "@n", v = "."))))
  # input() gives a fresh input each time: a path, or a connection.
  run <- function(threads, input, chunk) {
    withr::local_options(qelml.threads = threads)
    got <- list()
    err <- tryCatch(
      qel_tables(input(), "r", spec$fields, spec$children, chunk = chunk,
                 callback = function(tb) got[[length(got) + 1]] <<- tb),
      qel_error = function(e) e)
    all <- tryCatch(qel_tables(input(), "r", spec$fields, spec$children),
                    qel_error = function(e) e)
    list(chunks = got, counts = if (inherits(err, "error")) NULL else err,
         class = class(err),
         tables = if (inherits(err, "error")) err$tables,
         all = if (inherits(all, "error")) all$tables else all)
  }
  dir <- withr::local_tempdir()
  path <- file.path(dir, "good.xml")
  bad <- file.path(dir, "bad.xml")
  mid <- file.path(dir, "mid.xml")
  packed <- file.path(dir, "good.xml.gz")
  writeLines(threads_bib(3000), path)
  writeLines(threads_bib(3000, fault = TRUE), bad)
  writeLines(threads_bib(3000, fault = "mid"), mid)
  con <- gzfile(packed, "wb")
  writeLines(threads_bib(3000), con)
  close(con)
  # The worker reads the files itself (the gzip file decompressed in C);
  # the connection is read on R's thread and its bytes handed over.
  inputs <- list(
    good = function() path, bad = function() bad, mid = function() mid,
    gzip = function() packed,
    gzip_connection = function() gzcon(file(packed, "rb")))
  base <- collect_handles()
  for (name in names(inputs)) {
    for (chunk in c(1, 7, 1000, 5000)) {
      info <- paste(name, chunk)
      on <- run(TRUE, inputs[[name]], chunk)
      off <- run(FALSE, inputs[[name]], chunk)
      expect_identical(on, off, info = info)
      rows <- sum(vapply(on$chunks, function(tb) nrow(tb$records), 1))
      expect_true(all(vapply(on$chunks, function(tb) nrow(tb$records), 1) <=
                        chunk), info = info)
      if (name == "bad") {
        expect_identical(rows + nrow(on$tables$records), 3000, info = info)
      } else if (name == "mid") {
        # Every record before the fault, none after it.
        expect_identical(rows + nrow(on$tables$records), 1500, info = info)
        expect_identical(on$all$records$id, as.character(1:1500), info = info)
        expect_identical(on$class[[1]], "qel_error_invalid_xml", info = info)
      } else {
        expect_identical(rows, 3000, info = info)
        expect_equal(nrow(on$all$a), sum(seq_len(3000) %% 4), info = info)
      }
      if (name == "gzip") {
        expect_identical(on, run(TRUE, inputs$good, chunk), info = info)
      }
    }
  }
  expect_identical(collect_handles(), base)
})

test_that("a callback's error or a fault with the worker running leaves no worker behind", {
  base <- collect_handles()
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeLines(threads_bib(20000), path)
  withr::local_options(qelml.threads = TRUE)
  # The error at the first callback, and later ones, while the worker is
  # filling the next batch or waiting to hand it over.
  for (stop_at in c(1, 1, 2, 3, 50, 101, 400)) {
    calls <- 0
    expect_error(qel_tables(path, "r", c(id = "@id"), chunk = 5,
                            callback = function(tb) {
                              calls <<- calls + 1
                              if (calls == stop_at) stop("enough")
                            }),
                 "enough")
    expect_identical(calls, stop_at)
  }
  # A fault in the worker's evaluation: a budget too small for a field.
  withr::local_options(qelml.xpath_budget = 50)
  err <- tryCatch(qel_tables(path, "r", c(n = "count(//a[. = ../a])")),
                  qel_error = function(e) e)
  expect_s3_class(err, "qel_error_xpath_budget")
  expect_identical(collect_handles(), base)
})

test_that("an interrupt while R waits for the tables' worker stops and joins it", {
  skip_on_cran()
  skip_on_os("windows")
  # Each record costs the worker much more than R: its field compares every
  # value with every other, so the interrupt arrives while R waits, a second
  # in: the run would take several seconds of CPU time (more on a loaded
  # machine), so it cannot end first.
  xml <- paste0("<d>", strrep(paste0("<r>", strrep("<v>x</v>", 1500), "</r>"),
                              300), "</d>")
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeLines(xml, path)
  withr::local_options(qelml.threads = TRUE)
  base <- collect_handles()
  system(sprintf("sleep 1 && kill -INT %d", Sys.getpid()), wait = FALSE)
  started <- Sys.time()
  got <- tryCatch(
    qel_tables(path, "r", c(n = "count(v[. = ../v])"), chunk = 10,
               callback = function(tb) NULL),
    interrupt = function(i) "interrupted")
  expect_identical(got, "interrupted")
  expect_identical(collect_handles(), base)
})

test_that("qel_paths() surveys identically with the worker thread and without", {
  path <- tempfile(fileext = ".xml")
  bad <- tempfile(fileext = ".xml")
  many <- tempfile(fileext = ".xml")
  on.exit(unlink(c(path, bad, many)))
  writeLines(threads_bib(3000), path)
  writeLines(threads_bib(3000, fault = TRUE), bad)
  writeLines(paste0("<d>", paste0("<e", 1:50, "/>", collapse = ""), "</d>"),
             many)
  base <- collect_handles()
  run <- function(threads, input, ...) {
    withr::local_options(qelml.threads = threads)
    tryCatch(qel_paths(input, ...), qel_error = function(e)
      list(class = class(e), message = conditionMessage(e),
           byte = e$byte_offset))
  }
  cases <- list(list(path), list(path, record = "r"), list(bad),
                list(bad, record = "r"), list(many, max_paths = 10))
  for (case in cases) {
    on <- do.call(run, c(list(TRUE), case))
    expect_identical(on, do.call(run, c(list(FALSE), case)))
  }
  expect_identical(run(TRUE, path, record = "r")$count[1], 3000)
  expect_true("qel_error_paths" %in% run(TRUE, many, max_paths = 10)$class)
  expect_true("qel_error_invalid_xml" %in% run(TRUE, bad)$class)
  expect_identical(collect_handles(), base)
})

test_that("encodings Expat does not know are described on R's thread for tables and surveys", {
  # windows-1252 (single bytes, a table) and Shift_JIS (two-byte
  # characters), from a file the worker reads itself and from a raw vector
  # R hands over, with threads and without, explicit and automatic tables.
  cases <- list(
    list(enc = "windows-1252", text = "caf\u00e9 \u20ac5"),
    list(enc = "Shift_JIS", text = "\u65e5\u672c\u8a9e")
  )
  dir <- withr::local_tempdir()
  for (case in cases) {
    body <- iconv(case$text, "UTF-8", case$enc, toRaw = TRUE)[[1]]
    skip_if(is.null(body), paste("no", case$enc, "converter"))
    xml <- c(charToRaw(sprintf("<?xml version='1.0' encoding='%s'?><d>",
                               case$enc)),
             charToRaw("<r><v>"), body, charToRaw("</v><k>"), body,
             charToRaw("</k><k>x</k></r></d>"))
    path <- file.path(dir, paste0(case$enc, ".xml"))
    writeBin(xml, path)
    want <- enc2utf8(case$text)
    for (threads in c(TRUE, FALSE)) {
      withr::local_options(qelml.threads = threads)
      for (input in list(path, xml)) {
        info <- paste(case$enc, threads, is.raw(input))
        got <- qel_tables(input, "r", c(v = "v"),
                          children = list(k = qel_table("k", c(k = "."))))
        expect_identical(got$records$v, want, info = info)
        expect_identical(got$k$k, c(want, "x"), info = info)
        auto <- qel_tables(input, "r")
        expect_identical(auto$records$v, want, info = info)
        expect_identical(auto$k$k, c(want, "x"), info = info)
        paths <- qel_paths(input)
        expect_identical(paths$example[paths$path == "/d/r/v"], want,
                         info = info)
        paths <- qel_paths(input, record = "r")
        expect_identical(paths$example[paths$path == "k"], want, info = info)
      }
    }
  }
})

test_that("the progress line names the function that reads", {
  xml <- paste0("<d>", strrep("<r><a/></r>", 10), "</d>")
  path <- withr::local_tempfile(fileext = ".xml")
  writeLines(xml, path)
  for (threads in c(TRUE, FALSE)) {
    withr::local_options(qelml.threads = threads)
    for (input in list(xml, path)) {
      shown <- capture.output(
        invisible(qel_tables(input, "r", c(n = "name()"), progress = TRUE)),
        type = "message")
      expect_match(paste(shown, collapse = ""), "^\rqel_tables: .*10 records")
      shown <- capture.output(
        invisible(qel_stream(input, "r", c(n = "a"), multiple = "n",
                             progress = TRUE)),
        type = "message")
      expect_match(paste(shown, collapse = ""), "^\rqel_stream: .*10 records")
    }
  }
})

test_that("a damaged gzip file read by the worker fails as when R reads it", {
  path <- withr::local_tempfile(fileext = ".xml.gz")
  con <- gzfile(path, "wb")
  writeLines(threads_bib(3000), con)
  close(con)
  packed <- readBin(path, "raw", file.size(path))
  writeBin(packed[seq_len(length(packed) - 6)], path)  # no trailer
  base <- collect_handles()
  run <- function(threads, f) {
    withr::local_options(qelml.threads = threads)
    err <- tryCatch(f(), error = function(e) e)
    list(class = class(err), message = conditionMessage(err))
  }
  calls <- list(
    function() qel_tables(path, "r", c(id = "@id")),
    function() qel_tables(path, "r", c(id = "@id"), chunk = 7,
                          callback = function(tb) NULL),
    function() qel_paths(path, record = "r"))
  for (f in calls) {
    on <- run(TRUE, f)
    expect_identical(on, run(FALSE, f))
    expect_identical(on$class[[1]], "qel_error_connection")
    expect_match(on$message, "compressed data ends early", fixed = TRUE)
  }
  expect_identical(collect_handles(), base)
})

test_that("a failed read keeps every completed record, in every verb", {
  dir <- withr::local_tempdir()
  xml <- paste0("<set>", paste0(sprintf("<r id='%d'><a>x</a><a>y</a></r>",
                                        1:40000), collapse = ""), "</set>")
  packed <- function(kind) {
    path <- file.path(dir, paste0("whole.", kind))
    con <- match.fun(kind)(path, "wb")
    writeBin(charToRaw(xml), con)
    close(con)
    readBin(path, "raw", file.size(path))
  }
  damage <- list(
    gz_trailer_cut = function(b) b[seq_len(length(b) - 4)],
    gz_halved = function(b) b[seq_len(length(b) %/% 2)],
    gz_trailing_bytes = function(b) c(b, charToRaw("garbage")),
    bz2_cut = function(b) b[seq_len(length(b) - 1000)],
    bz2_trailing_bytes = function(b) c(b, charToRaw("garbage")),
    xz_halved = function(b) b[seq_len(length(b) %/% 2)])
  kinds <- c(gz = "gzfile", bz2 = "bzfile", xz = "xzfile")
  # Each verb gives the ids of the records it delivered (to the callback or
  # as its value) and those its error carries.
  chunks <- NULL
  keep <- function(df) chunks[[length(chunks) + 1L]] <<- df$id
  keep_tables <- function(tb) chunks[[length(chunks) + 1L]] <<- tb$records$id
  verbs <- list(
    stream_callback = function(x) {
      qel_stream(x, "r", c(id = "@id"), chunk = 1000, callback = keep)
    },
    stream_multiple = function(x) {
      qel_stream(x, "r", c(id = "@id", a = "a"), multiple = "a")
    },
    stream_multiple_callback = function(x) {
      qel_stream(x, "r", c(id = "@id", a = "a"), multiple = "a", chunk = 1000,
                 callback = keep)
    },
    tables = function(x) qel_tables(x, "r", c(id = "@id")),
    tables_callback = function(x) {
      qel_tables(x, "r", c(id = "@id"), chunk = 1000, callback = keep_tables)
    },
    tables_auto = function(x) qel_tables(x, "r"))
  carried <- function(e) {
    if (!is.null(e$tables)) e$tables$records$id else e$records$id
  }
  for (name in names(damage)) {
    kind <- kinds[[sub("_.*", "", name)]]
    path <- file.path(dir, paste0(name, ".xml.", sub("_.*", "", name)))
    writeBin(damage[[name]](packed(kind)), path)
    for (threads in c(TRUE, FALSE)) {
      withr::local_options(qelml.threads = threads)
      # (A FIFO that stalls is in test-connections.R.)
      want <- tryCatch(qel_stream(path, "r", c(id = "@id")),
                       qel_error_connection = function(e) e)
      expect_s3_class(want, "qel_error_connection")
      # The plain stream keeps the records completed before the fault.
      n <- nrow(want$records)
      expect_gt(n, 1000)
      for (verb in names(verbs)) {
        label <- paste(name, threads, verb)
        chunks <- list()
        err <- tryCatch(verbs[[verb]](path), error = function(e) e)
        expect_s3_class(err, "qel_error_connection")
        expect_identical(as.integer(c(unlist(chunks), carried(err))),
                         seq_len(n), label = label)
      }
      err <- tryCatch(qel_paths(path, record = "r"), error = function(e) e)
      expect_s3_class(err, "qel_error_connection")
      paths <- err$paths
      expect_identical(paths$count[paths$path == "@id"], as.double(n),
                       label = paste(name, threads, "paths"))
    }
  }
})

test_that("an interrupt while fields are evaluated on R's thread is final", {
  skip_on_cran()
  skip_on_os("windows")
  dir <- withr::local_tempdir()
  # Each case runs in a child R process whose call would take well over 30
  # seconds; the evaluation's cancel check sees the interrupt, which must end
  # the call as R's interrupt, not be taken for a fault and evaluated away
  # nor wait for the evaluation to end.
  big <- paste0("d <- qel_read(paste0('<r>', strrep('<e>x</e>', 20000), '<t>',",
                " strrep('ab', 5e6), '</t></r>'))")
  wide <- paste0("xml <- paste0('<d>', strrep(paste0('<r>', ",
                 "strrep('<v>x</v>', 2000), '</r>'), 400), '</d>')")
  long <- paste0("options(qelml.xpath_budget = 1e18); xml <- paste0('<d><r><t>', ",
                 "strrep('abcd', 2^20), '</t>', strrep('<e/>', 20000), '</r></d>')")
  record_field <- "qel_stream(xml, 'r', c(n = 'count(e[string-length(../t) > 0])'))"
  cases <- list(
    records = c(big, "qel_records(qel_find(d, 'e'), c(n = 'string-length(concat(/r/t, .))'))"),
    tables_document = c(big, "qel_tables(d, 'e', c(n = 'string-length(concat(/r/t, .))'))"),
    tables_nodes = c(big, paste0("qel_tables(qel_find(d, 'e'), ",
                                 "fields = c(n = 'string-length(concat(/r/t, .))'))")),
    stream_multiple = c(wide, paste0("qel_stream(xml, 'r', c(n = 'count(v[. = ../v])', ",
                                     "v = 'v'), multiple = 'v')")),
    tables_stream = c(wide, "qel_tables(xml, 'r', c(n = 'count(v[. = ../v])'))"),
    # One record whose field would take hours, with the budget raised out
    # of the way: on R's thread, and on the worker (whose join must not
    # wait for the evaluation to end).
    stream = c(long, record_field),
    stream_worker = c(paste("options(qelml.threads = TRUE);", long),
                      record_field))
  pids <- character()
  for (label in names(cases)) {
    child <- file.path(dir, paste0(label, ".R"))
    pid_file <- file.path(dir, paste0(label, ".pid"))
    out <- file.path(dir, paste0(label, ".out"))
    writeLines(c(
      "suppressWarnings(library(qelml))",
      "options(qelml.threads = FALSE)",
      cases[[label]][[1]],
      "res <- tryCatch({",
      # Written inside the call's handler: a signal after it is caught.
      sprintf("  writeLines(as.character(Sys.getpid()), '%s')", pid_file),
      paste0("  ", cases[[label]][[2]]),
      "  'completed'",
      "}, interrupt = function(i) 'interrupted',",
      "   error = function(e) paste('error', class(e)[[1]]))",
      sprintf("writeLines(res, '%s.tmp')", out),
      sprintf("file.rename('%s.tmp', '%s')", out, out)), child)
    system2(file.path(R.home("bin"), "Rscript"), shQuote(child), wait = FALSE,
            env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)),
            stdout = FALSE, stderr = FALSE)
    pids[[label]] <- pid_file
  }
  wait_for <- function(path, seconds) {
    deadline <- Sys.time() + seconds
    while (!file.exists(path) && Sys.time() < deadline) Sys.sleep(0.05)
    file.exists(path)
  }
  running <- integer()
  for (label in names(cases)) {
    expect_true(wait_for(pids[[label]], 120), label = label)
    running[[label]] <- as.integer(readLines(pids[[label]]))
  }
  # Whatever happens, no child outlives the test.
  on.exit(for (pid in running) tools::pskill(pid, tools::SIGKILL), add = TRUE)
  Sys.sleep(2) # every child is inside its evaluations
  for (label in names(cases)) {
    expect_true(tools::pskill(running[[label]], tools::SIGINT), label = label)
  }
  # Run to their end, the calls take over 30 seconds each, longer side by
  # side; interrupted, they end within moments.
  deadline <- Sys.time() + 20
  for (label in names(cases)) {
    out <- file.path(dir, paste0(label, ".out"))
    left <- max(0, as.double(deadline - Sys.time(), units = "secs"))
    got <- if (wait_for(out, left)) readLines(out) else "still running"
    expect_identical(got, "interrupted", label = label)
  }
})
