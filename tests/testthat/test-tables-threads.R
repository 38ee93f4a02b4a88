# Linked tables on two threads and on one.  The table tests run again here
# with options(qelml.threads = FALSE), against the same expected results;
# then what only the worker thread can get wrong: the tables lent to R
# between chunks, faults, callback errors and interrupts with it running.

for (file in c("test-tables.R", "test-paths.R")) {
  local({
    withr::local_options(qelml.threads = FALSE)
    source(test_path(file), local = environment())
  })
}

# Records with 0-3 children each, the last ones after a fault when asked.
threads_bib <- function(n, fault = FALSE) {
  recs <- vapply(seq_len(n), function(i) {
    kids <- strrep(sprintf("<a n='%d'>x%d</a>", i, i), i %% 4)
    sprintf("<r id='%d'><t>%s</t>%s</r>", i, i %% 5, kids)
  }, "")
  paste0("<d>", paste(recs, collapse = ""), if (fault) "<bad></d>" else "</d>")
}

test_that("tables are identical with the worker thread and without", {
  spec <- list(fields = c(id = "@id", t = "t"),
               children = list(a = qel_table("a", c(n = "@n", v = "."))))
  run <- function(threads, input, chunk) {
    withr::local_options(qelml.threads = threads)
    got <- list()
    err <- tryCatch(
      qel_tables(input, "r", spec$fields, spec$children, chunk = chunk,
                 callback = function(tb) got[[length(got) + 1]] <<- tb),
      qel_error = function(e) e)
    all <- tryCatch(qel_tables(input, "r", spec$fields, spec$children),
                    qel_error = function(e) e)
    list(chunks = got, counts = if (inherits(err, "error")) NULL else err,
         class = class(err),
         tables = if (inherits(err, "error")) err$tables,
         all = if (inherits(all, "error")) all$tables else all)
  }
  path <- tempfile(fileext = ".xml")
  bad <- tempfile(fileext = ".xml")
  on.exit(unlink(c(path, bad)))
  writeLines(threads_bib(3000), path)
  writeLines(threads_bib(3000, fault = TRUE), bad)
  for (input in c(path, bad)) {
    for (chunk in c(1, 7, 1000, 5000)) {
      on <- run(TRUE, input, chunk)
      off <- run(FALSE, input, chunk)
      expect_identical(on, off, info = paste(input == bad, chunk))
      rows <- sum(vapply(on$chunks, function(tb) nrow(tb$records), 1))
      if (input == bad) {
        expect_identical(rows + nrow(on$tables$records), 3000)
      } else {
        expect_identical(rows, 3000)
        expect_equal(nrow(on$all$a), sum(seq_len(3000) %% 4))
      }
    }
  }
})

test_that("a callback's error or a fault with the worker running leaves no worker behind", {
  base <- collect_handles()
  path <- tempfile(fileext = ".xml")
  on.exit(unlink(path))
  writeLines(threads_bib(20000), path)
  withr::local_options(qelml.threads = TRUE)
  for (i in 1:10) {
    expect_error(qel_tables(path, "r", c(id = "@id"), chunk = 5,
                            callback = function(tb) stop("enough")),
                 "enough")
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
  # value with every other, so the interrupt arrives while R waits.
  xml <- paste0("<d>", strrep(paste0("<r>", strrep("<v>x</v>", 400), "</r>"),
                              1200), "</d>")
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
