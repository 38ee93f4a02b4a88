# qel_stream_files() over many files: a folder of 1,000 small files, and 8
# files of the 50 MB data document, read one after another and with 2 forked
# workers (parallel::mclapply).
#
#   Rscript bench/stream_files.R DATA.xml [OUT.md]
#
# DATA.xml is build/bench-data/data.xml (bench/gen_docs); the 8 large files
# are links to it.  Median wall and CPU seconds of 3 runs each (the CPU time
# of forked workers counts in the children's share).  Set QEL_RLIB to the
# library holding the qelml to measure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/stream_files.R DATA.xml [OUT.md]")
data_path <- normalizePath(args[[1]])
out_path <- if (length(args) >= 2) args[[2]] else ""
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(qelml)

dir <- tempfile("stream-files-")
dir.create(dir)
small <- file.path(dir, sprintf("small%04d.xml", 1:1000))
for (i in seq_along(small)) {
  writeLines(paste0("<data>", paste0(sprintf(
    "<record id='%d-%d' type='t'><name>n%d</name><value>%d.5</value></record>",
    i, 1:20, 1:20, 1:20), collapse = ""), "</data>"), small[[i]])
}
large <- file.path(dir, sprintf("large%d.xml", 1:8))
invisible(file.symlink(data_path, large))

fields <- c(id = "@id", type = "@type", name = "name", value = "value")
two <- function(X, FUN) parallel::mclapply(X, FUN, mc.cores = 2)
cases <- list(
  list("1,000 files of 20 records, one after another", small, base::lapply),
  list("1,000 files of 20 records, 2 workers", small, two),
  list("8 files of 50 MB, one after another", large, base::lapply),
  list("8 files of 50 MB, 2 workers", large, two)
)
rows <- lapply(cases, function(case) {
  times <- replicate(3, {
    gc()
    t <- system.time(df <- qel_stream_files(case[[2]], "record", fields,
                                            lapply = case[[3]]))
    c(wall = t[["elapsed"]],
      cpu = t[["user.self"]] + t[["sys.self"]] + t[["user.child"]] + t[["sys.child"]],
      rows = nrow(df))
  })
  med <- apply(times, 1, stats::median)
  sprintf("| %s | %s | %.2f | %.2f |", case[[1]], format(med[["rows"]], big.mark = ","),
          med[["wall"]], med[["cpu"]])
})
unlink(dir, recursive = TRUE)
lines <- c("| case | rows | wall s | CPU s |", "|---|---:|---:|---:|", unlist(rows))
writeLines(lines, if (nzchar(out_path)) out_path else stdout())
