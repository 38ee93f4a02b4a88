# Streaming records: qel_stream() beside lxml's iterparse (with element
# clearing) and qel_read() + qel_records() on the 50 MB data-oriented
# document, runs interleaved; then a file of 1 GB or more streamed with a
# callback, with the R process's peak resident memory and the throughput
# beside Expat's with empty handlers on the same bytes.
#
#   Rscript bench/stream.R DATA.xml [BIG.xml] [REPS]
#
# Needs the package installed in QEL_RLIB (default build/rlib), python3 with
# lxml at /usr/bin/python3, and build/bench/bench/expat_stream.
args <- commandArgs(trailingOnly = TRUE)
data <- args[[1]]
big <- if (length(args) >= 2 && nzchar(args[[2]])) args[[2]] else NULL
reps <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
library(qelml, lib.loc = Sys.getenv("QEL_RLIB", "build/rlib"))

fields <- c(id = "@id", type = "@type", name = "name", value = "value",
            tag = "tags/tag")
python <- "/usr/bin/python3"
lxml_script <- "bench/stream_lxml.py"

cpu <- function(t) t[["user.self"]] + t[["sys.self"]]

# The same rows from all three.
check <- function() {
  s <- qel_stream(data, "record", fields)
  tree <- qel_records(qel_find(qel_read(data), "record"), fields)
  stopifnot(identical(s, tree))
  out <- tempfile(fileext = ".tsv")
  system2(python, c(lxml_script, data, out), stdout = TRUE)
  py <- utils::read.delim(out, header = FALSE, col.names = names(fields),
                          colClasses = "character", na.strings = "NA",
                          quote = "", encoding = "UTF-8")
  unlink(out)
  stopifnot(identical(py, s))
  nrow(s)
}
rows <- check()
cat(sprintf("records: %d, identical across the three\n", rows))

runs <- list()
for (i in seq_len(reps)) {
  gc()
  t <- system.time(qel_stream(data, "record", fields))
  runs[[length(runs) + 1]] <- data.frame(peer = "qel_stream", rep = i,
                                         elapsed = t[["elapsed"]], cpu = cpu(t))
  py <- scan(text = system2(python, c(lxml_script, data), stdout = TRUE),
             quiet = TRUE)
  runs[[length(runs) + 1]] <- data.frame(peer = "lxml iterparse", rep = i,
                                         elapsed = py[[1]], cpu = py[[2]])
  gc()
  t <- system.time(qel_records(qel_find(qel_read(data), "record"), fields))
  runs[[length(runs) + 1]] <- data.frame(peer = "qel_read + qel_records",
                                         rep = i, elapsed = t[["elapsed"]],
                                         cpu = cpu(t))
}
runs <- do.call(rbind, runs)
summ <- do.call(rbind, lapply(split(runs, runs$peer), function(r) data.frame(
  peer = r$peer[[1]], best_elapsed = min(r$elapsed),
  median_elapsed = stats::median(r$elapsed), best_cpu = min(r$cpu),
  median_cpu = stats::median(r$cpu))))
print(runs, row.names = FALSE)
cat("\n")
print(summ, row.names = FALSE, digits = 3)
ref <- summ[summ$peer == "qel_stream", ]
lx <- summ[summ$peer == "lxml iterparse", ]
cat(sprintf("\nlxml / qel_stream: %.2fx (best elapsed), %.2fx (best CPU)\n",
            lx$best_elapsed / ref$best_elapsed, lx$best_cpu / ref$best_cpu))

if (!is.null(big)) {
  size <- file.size(big)
  status_kb <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  gc()
  rss_before <- status_kb("VmRSS")
  # Resets the peak (VmHWM) to the current resident size.
  writeLines("5", "/proc/self/clear_refs")
  n <- 0
  t <- system.time(
    total <- qel_stream(big, "record", fields, chunk = 10000L,
                        callback = function(df) n <<- n + nrow(df)))
  peak <- status_kb("VmHWM")
  stopifnot(n == total)
  native <- system2("build/bench/bench/expat_stream",
                    c(big, "record", unname(fields)), stdout = TRUE)
  cat(sprintf(paste0(
    "\nbig file: %.0f MB, %s records\n",
    "qel_stream with a callback: %.1f s elapsed, %.1f s CPU: %.1f MB/s, ",
    "%.1f MB per CPU second\n",
    "R process: resident %.1f MB before, peak %.1f MB during: growth %.1f MB\n"),
    size / 1e6, format(total, big.mark = ","), t[["elapsed"]], cpu(t),
    size / 1e6 / t[["elapsed"]], size / 1e6 / cpu(t), rss_before, peak,
    peak - rss_before))
  cat(native, sep = "\n")
}
