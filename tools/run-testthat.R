# Runs the testthat suite against the package installed in QEL_RLIB (from the
# repository root) and ends with the line "N passed, N failed, N skipped".
.libPaths(c(Sys.getenv("QEL_RLIB"), .libPaths()))
suppressPackageStartupMessages(library(testthat))
results <- tryCatch(
  test_dir("tests/testthat", package = "qelml", load_package = "installed",
           reporter = ProgressReporter$new(show_praise = FALSE,
                                           update_interval = Inf),
           stop_on_failure = FALSE, stop_on_warning = FALSE),
  error = function(e) {
    message("testthat could not run: ", conditionMessage(e))
    NULL
  })
if (is.null(results)) quit(status = 3)
df <- as.data.frame(results)
cat(sprintf("\n%d passed, %d failed, %d skipped\n",
            sum(df$passed), sum(df$failed) + sum(df$error),
            sum(df$skipped)))
