# Wide records: the cost of a record with many distinct child names.  For
# the same total bytes, records of `narrow` and of twice as many distinct
# children are read by qel_stream() (every child a field), automatic
# qel_tables() and qel_paths(); a field lookup that is linear in the width
# keeps the ratio of the two times near 1 (a scan per field makes it 2 and
# more: the work per record grows with the square of the width).  Each
# figure is the median CPU time of REPS runs, the two widths interleaved.
#
#   Rscript bench/wide.R [MB] [REPS] [NARROW]
#
# Needs the package installed in QEL_RLIB (default build/rlib).
args <- commandArgs(trailingOnly = TRUE)
mb <- if (length(args) >= 1) as.numeric(args[[1]]) else 3
reps <- if (length(args) >= 2) as.integer(args[[2]]) else 3L
narrow <- if (length(args) >= 3) as.integer(args[[3]]) else 2000L
library(qelml, lib.loc = Sys.getenv("QEL_RLIB", "build/rlib"))
options(qelml.threads = FALSE)
cpu <- function(t) t[["user.self"]] + t[["sys.self"]]

# Records of `width` children named c1 .. cwidth, each with a short number,
# repeated until the file holds about mb megabytes.
write_wide <- function(path, width, mb) {
  names <- sprintf("c%d", seq_len(width))
  one <- paste0("<r>", paste0("<", names, ">", seq_len(width) %% 997, "</",
                              names, ">", collapse = ""), "</r>\n")
  n <- max(1L, as.integer(round(mb * 1e6 / nchar(one))))
  writeLines(c("<doc>", rep(one, n), "</doc>"), path, sep = "", useBytes = TRUE)
  list(path = path, names = names, records = n)
}

files <- lapply(c(narrow, 2L * narrow), function(w)
  write_wide(tempfile(sprintf("wide%d-", w), fileext = ".xml"), w, mb))

runs <- list(
  qel_stream = function(f) qel_stream(f$path, "r", f$names, progress = FALSE),
  qel_tables = function(f) qel_tables(f$path, "r", progress = FALSE),
  qel_paths = function(f) qel_paths(f$path, record = "r")
)

cat(sprintf("%.1f MB per file; widths %d and %d (%d and %d records)\n\n",
            file.size(files[[1]]$path) / 1e6, narrow, 2L * narrow,
            files[[1]]$records, files[[2]]$records))
cat("| verb | width", narrow, "(s) | width", 2L * narrow,
    "(s) | ratio |\n|---|---|---|---|\n")
for (verb in names(runs)) {
  times <- matrix(NA_real_, reps, 2)
  for (k in seq_len(reps)) for (j in 1:2) {
    gc()
    times[k, j] <- cpu(system.time(runs[[verb]](files[[j]])))
  }
  med <- apply(times, 2, stats::median)
  cat(sprintf("| %s | %.2f | %.2f | %.2f |\n", verb, med[1], med[2],
              med[2] / med[1]))
}
invisible(lapply(files, function(f) unlink(f$path)))
