# Streaming records, in one run: qel_stream() beside lxml's iterparse (with
# element clearing) on the 50 MB data-oriented document, five fields, from
# the plain file and from its gzip, threads on and off, and qel_read() +
# qel_records(); the engine's own stream beside Expat with empty handlers
# on the same bytes; qel_read() of the gzip file through R's gzfile()
# connection (how it read before the engine decoded gzip) and by path; then
# a file of 1 GB or more streamed with a callback, with the growth of the R
# process's peak resident memory.  Repetitions are interleaved; every time
# is given as wall (elapsed) and CPU (user + system of all the process's
# threads) side by side.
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
expat_stream <- "build/bench/bench/expat_stream"

# The gzip of the document, made once.
gz <- file.path(tempdir(), paste0(basename(data), ".gz"))
if (!file.exists(gz)) {
  stopifnot(system2("gzip", c("-c", shQuote(data)), stdout = gz) == 0)
}
on.exit(unlink(gz), add = TRUE)

cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
with_threads <- function(on, expr) {
  old <- options(qelml.threads = on)
  on.exit(options(old))
  expr
}

# The same rows from every reader.
check <- function() {
  s <- qel_stream(data, "record", fields)
  stopifnot(identical(with_threads(FALSE, qel_stream(data, "record", fields)), s))
  stopifnot(identical(qel_stream(gz, "record", fields), s))
  tree <- qel_records(qel_find(qel_read(data), "record"), fields)
  stopifnot(identical(tree, s))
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
cat(sprintf("records: %d, identical across every reader\n", rows))

r_peer <- function(name, expr) {
  gc()
  t <- system.time(expr)
  data.frame(peer = name, elapsed = t[["elapsed"]], cpu = cpu(t))
}
lxml_peer <- function(name, path) {
  py <- scan(text = system2(python, c(lxml_script, path), stdout = TRUE),
             quiet = TRUE)
  data.frame(peer = name, elapsed = py[[1]], cpu = py[[2]])
}
peers <- list(
  function() r_peer("qel_stream, plain", qel_stream(data, "record", fields)),
  function() lxml_peer("lxml iterparse, plain", data),
  function() r_peer("qel_stream, gzip", qel_stream(gz, "record", fields)),
  function() lxml_peer("lxml iterparse, gzip", gz),
  function() r_peer("qel_stream, plain, threads off",
                    with_threads(FALSE, qel_stream(data, "record", fields))),
  function() r_peer("qel_stream, gzip, threads off",
                    with_threads(FALSE, qel_stream(gz, "record", fields))),
  function() r_peer("qel_read + qel_records, plain",
                    qel_records(qel_find(qel_read(data), "record"), fields)),
  function() r_peer("qel_read, gzip through gzfile() (before)", {
    con <- gzfile(gz)
    on.exit(close(con))
    qel_read(con)
  }),
  function() r_peer("qel_read, gzip by path (now: decoded in C)",
                    qel_read(gz))
)
runs <- list()
for (i in seq_len(reps)) {
  for (p in sample(seq_along(peers))) {
    runs[[length(runs) + 1]] <- cbind(peers[[p]](), rep = i)
  }
}
runs <- do.call(rbind, runs)
# In the order the peers are listed above.
listed <- unique(runs$peer[order(runs$rep, match(runs$peer, runs$peer))])
listed <- c(grep("^qel_stream", listed, value = TRUE),
            grep("^lxml", listed, value = TRUE),
            grep("^qel_read", listed, value = TRUE))
summ <- do.call(rbind, lapply(split(runs, factor(runs$peer, listed)),
  function(r) data.frame(
    peer = r$peer[[1]], best_elapsed = min(r$elapsed),
    median_elapsed = stats::median(r$elapsed), best_cpu = min(r$cpu),
    median_cpu = stats::median(r$cpu))))
print(summ, row.names = FALSE, digits = 3)
ratio <- function(a, b, col) summ[summ$peer == a, col] / summ[summ$peer == b, col]
cat("\n")
for (form in c("plain", "gzip")) {
  q <- paste0("qel_stream, ", form)
  l <- paste0("lxml iterparse, ", form)
  cat(sprintf(paste0("lxml / qel_stream, %s: %.2fx wall (best), %.2fx wall ",
                     "(median), %.2fx CPU (best)\n"),
              form, ratio(l, q, "best_elapsed"), ratio(l, q, "median_elapsed"),
              ratio(l, q, "best_cpu")))
}
cat(sprintf("qel_read of the gzip file, gzfile() / by path: %.2fx wall (best), %.2fx CPU (best)\n",
            ratio("qel_read, gzip through gzfile() (before)",
                  "qel_read, gzip by path (now: decoded in C)", "best_elapsed"),
            ratio("qel_read, gzip through gzfile() (before)",
                  "qel_read, gzip by path (now: decoded in C)", "best_cpu")))

# The engine's stream against Expat's floor on the same bytes (CPU seconds,
# best of the repetitions, each run reading the file in 64 KiB pieces).
if (file.exists(expat_stream)) {
  native <- lapply(seq_len(reps), function(i) {
    out <- system2(expat_stream, c(data, "record", unname(fields)),
                   stdout = TRUE)
    kv <- strsplit(out, " ")
    stats::setNames(as.numeric(vapply(kv, `[[`, "", 2)),
                    vapply(kv, `[[`, "", 1))
  })
  e <- vapply(native, function(n) n[["expat_empty_cpu_s"]], 0)
  s <- vapply(native, function(n) n[["engine_stream_cpu_s"]], 0)
  cat(sprintf(paste0("\nengine stream against Expat with empty handlers ",
                     "(CPU s): Expat %.3f best / %.3f median, stream %.3f ",
                     "best / %.3f median: %.2f of Expat's speed (best), ",
                     "%.2f (median of the pairs)\n"),
              min(e), stats::median(e), min(s), stats::median(s),
              min(e) / min(s), stats::median(e / s)))
}

if (!is.null(big)) {
  size <- file.size(big)
  status_mb <- function(key) {
    line <- grep(paste0("^", key, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }
  gc()
  rss_before <- status_mb("VmRSS")
  # Resets the peak (VmHWM) to the current resident size.
  writeLines("5", "/proc/self/clear_refs")
  n <- 0
  t <- system.time(
    total <- qel_stream(big, "record", fields, chunk = 10000L,
                        callback = function(df) n <<- n + nrow(df)))
  peak <- status_mb("VmHWM")
  stopifnot(n == total)
  cat(sprintf(paste0(
    "\nbig file: %.0f MB, %s records, threads on\n",
    "qel_stream with a callback: %.1f s wall, %.1f s CPU: %.1f MB/s wall\n",
    "R process: resident %.1f MB before, peak %.1f MB during: growth %.1f MB\n"),
    size / 1e6, format(total, big.mark = ","), t[["elapsed"]], cpu(t),
    size / 1e6 / t[["elapsed"]], rss_before, peak, peak - rss_before))
}
