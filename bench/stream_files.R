# qel_stream_files() over many files: a folder of 1,000 small files, and 8
# files of the 50 MB data document, read by one worker (the calling
# process, one file after another) and by two, with the rows sent back and
# with each file's rows written where they were read (`out`).
#
#   Rscript bench/stream_files.R DATA.xml [OUT.md]
#
# DATA.xml is build/bench-data/data.xml (bench/gen_docs); the 8 large files
# are links to it.  Two workers are forked (parallel::mclapply) or, for the
# cases marked so, separate R processes under future's multisession plan
# (started once, before timing).  Medians of QEL_BENCH_REPS runs (default
# 3), interleaved, of: wall seconds; CPU seconds, the caller's own plus
# what each task took in its worker (timed there, around the task); and the
# critical path, the caller's CPU plus the busiest worker's, which is the
# wall time the run would take on cores of its own.  On a machine shared
# with other work, wall times say little about two workers: Linux's
# autogroup scheduling gives all processes of one session one share of the
# CPU, however many there are.  The load average is read before each case.
# Set QEL_RLIB to the library holding the qelml to measure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/stream_files.R DATA.xml [OUT.md]")
data_path <- normalizePath(args[[1]])
out_path <- if (length(args) >= 2) args[[2]] else ""
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(qelml)
# One worker against two is measured with each stream on one thread: the
# machine has two cores, and forked workers inherit this option.
options(qelml.threads = FALSE)
reps <- as.integer(Sys.getenv("QEL_BENCH_REPS", "3"))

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
# Each task appends the task's CPU seconds to a log of its worker's own
# (one file per process, so that two workers never interleave a line).
cpu_dir <- file.path(dir, "cpu")
timed <- function(mapper) {
  force(mapper)
  function(X, FUN) {
    mapper(X, function(x) {
      t0 <- proc.time()
      r <- FUN(x)
      t <- proc.time() - t0
      cat(t[["user.self"]] + t[["sys.self"]], "\n",
          file = file.path(cpu_dir, Sys.getpid()), append = TRUE)
      r
    })
  }
}
one <- base::lapply
two <- timed(function(X, FUN) parallel::mclapply(X, FUN, mc.cores = 2))
have_future <- requireNamespace("future", quietly = TRUE) &&
  requireNamespace("future.apply", quietly = TRUE)
if (have_future) {
  future::plan(future::multisession, workers = 2L)
  invisible(future.apply::future_lapply(1:2, function(i) {
    library(qelml)
    options(qelml.threads = FALSE)
  }))
}
cases <- list(
  list("1,000 small files", "1", small, one, FALSE),
  list("1,000 small files", "2 forked", small, two, FALSE),
  list("1,000 small files, out", "1", small, one, TRUE),
  list("1,000 small files, out", "2 forked", small, two, TRUE),
  list("8 files of 50 MB", "1", large, one, FALSE),
  list("8 files of 50 MB", "2 forked", large, two, FALSE),
  list("8 files of 50 MB, out", "1", large, one, TRUE),
  list("8 files of 50 MB, out", "2 forked", large, two, TRUE)
)
if (have_future) {
  cases <- append(cases, list(
    list("1,000 small files, out", "2 multisession", small,
         timed(future.apply::future_lapply), TRUE)), after = 4)
  cases <- c(cases, list(
    list("8 files of 50 MB, out", "2 multisession", large,
         timed(future.apply::future_lapply), TRUE)))
}

load1 <- function() as.numeric(strsplit(readLines("/proc/loadavg"), " ")[[1]][[1]])
run <- function(case) {
  out <- if (case[[5]]) file.path(dir, "out") else NULL
  unlink(file.path(dir, "out"), recursive = TRUE)
  unlink(cpu_dir, recursive = TRUE)
  dir.create(cpu_dir)
  gc()
  load <- load1()
  t <- system.time(res <- qel_stream_files(case[[3]], "record", fields,
                                           lapply = case[[4]], out = out))
  rows <- if (case[[5]]) sum(res$rows) else nrow(res)
  stopifnot(nrow(attr(res, "failures")) == 0)
  own <- t[["user.self"]] + t[["sys.self"]]
  logs <- list.files(cpu_dir, full.names = TRUE)
  workers <- if (length(logs)) {
    vapply(logs, function(f) sum(scan(f, quiet = TRUE)), 0)
  } else {
    0
  }
  c(wall = t[["elapsed"]], cpu = own + sum(workers),
    critical = own + max(workers), rows = rows, load = load)
}
times <- lapply(cases, function(case) NULL)
for (r in seq_len(reps)) {
  for (k in seq_along(cases)) times[[k]] <- cbind(times[[k]], run(cases[[k]]))
}
if (have_future) future::plan(future::sequential)
unlink(dir, recursive = TRUE)

med <- lapply(times, function(m) apply(m, 1, stats::median))
critical <- vapply(med, function(m) m[["critical"]], 0)
base_of <- vapply(cases, function(case) {
  which(vapply(cases, function(c2) c2[[1]] == case[[1]] && c2[[2]] == "1", TRUE))
}, 0L)
rows <- vapply(seq_along(cases), function(k) {
  m <- med[[k]]
  sprintf("| %s | %s | %s | %.2f | %.2f | %.2f | %.2fx | %.1f |",
          cases[[k]][[1]], cases[[k]][[2]], format(m[["rows"]], big.mark = ","),
          m[["wall"]], m[["cpu"]], m[["critical"]],
          critical[[base_of[[k]]]] / m[["critical"]], m[["load"]])
}, "")
lines <- c(sprintf("%d runs each, median; %s; %d cores", reps, format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
                   parallel::detectCores()),
           "",
           "| case | workers | rows | wall s | CPU s | critical path s | speed-up (critical path) | load |",
           "|---|---|---:|---:|---:|---:|---:|---:|", rows)
writeLines(lines, if (nzchar(out_path)) out_path else stdout())
