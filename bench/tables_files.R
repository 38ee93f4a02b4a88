# qel_tables() over many files: the bibliographic dump (bench/gen_bib.py)
# cut into 4 files, 10 copies of them (40 files), written with `out` by one
# worker and by two under future's multisession plan; and the whole dump
# loaded into an SQLite database against qel_tables() alone.
#
#   python3 bench/gen_bib.py build/bench-data/bib.xml 40
#   Rscript bench/tables_files.R build/bench-data/bib.xml [OUT.md]
#
# Workers are separate R processes, started before the clock (the plan is
# set and warmed first); each stream runs on one thread
# (options(qelml.threads = FALSE), which the workers get too).  Medians of
# QEL_BENCH_REPS runs (default 3) of wall seconds.  The database load and
# qel_tables() alone run in fresh R processes, each reporting its wall
# seconds and its peak resident memory (VmHWM) above what it held after
# loading the packages.  On a machine shared with other work, wall times
# say little about two workers; the load average is printed before each
# case.  Set QEL_RLIB to the library holding the qelml to measure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/tables_files.R BIB.xml [OUT.md]")
dump <- normalizePath(args[[1]])
out_md <- if (length(args) >= 2) args[[2]] else ""
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(qelml)
options(qelml.threads = FALSE)
reps <- as.integer(Sys.getenv("QEL_BENCH_REPS", "3"))
copies <- as.integer(Sys.getenv("QEL_BENCH_COPIES", "10"))

dir <- tempfile("tables-files-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
# gen_bib.py writes one article per line between the header lines and
# the closing tag: cut into 4 files of whole articles.
lines <- readLines(dump)
body <- grep("^<article ", lines)
cut <- split(body, cut(seq_along(body), 4, labels = FALSE))
parts <- file.path(dir, sprintf("part%d.xml", 1:4))
for (k in 1:4) writeLines(c("<articles>", lines[cut[[k]]], "</articles>"), parts[[k]])
rm(lines)
files <- character()
for (c in seq_len(copies)) {
  d <- file.path(dir, sprintf("copy%02d", c))
  dir.create(d)
  files <- c(files, file.path(d, basename(parts)))
  file.copy(parts, d)
}
cat(sprintf("%d files, %.0f MB\n", length(files), sum(file.size(files)) / 1e6))

load_avg <- function() {
  la <- tryCatch(readLines("/proc/loadavg", 1), error = function(e) "?")
  strsplit(la, " ")[[1]][[1]]
}
rows <- list()
report <- function(case, seconds, note = "") {
  rows[[length(rows) + 1L]] <<- data.frame(case = case, seconds = seconds,
                                           load = load_avg(), note = note)
  cat(sprintf("%-44s %8.2f s  (load %s) %s\n", case, seconds, load_avg(), note))
}

# The layout, inferred once from the parts, given to every run.
spec <- attr(suppressWarnings(qel_tables(parts, "article")), "spec")

# Equality first: the parts read back from a folder equal the tables in
# memory, and equal those of the whole dump.
whole <- suppressWarnings(qel_tables(dump, "article", spec))
mem <- suppressWarnings(qel_tables(parts, "article", spec))
back_dir <- file.path(dir, "check")
invisible(suppressWarnings(qel_tables(parts, "article", spec, out = back_dir)))
back <- qel_read_tables(back_dir)
strip <- function(t) {
  t$records$file <- NULL
  attr(t, "failures") <- NULL
  t
}
unfailed <- mem
attr(unfailed, "failures") <- NULL
stopifnot(identical(strip(mem), whole), identical(back, unfailed))
cat("parts equal the whole; the folder read back equals the tables in memory\n")

future::plan(future::multisession, workers = 2L)
invisible(future.apply::future_lapply(1:2, function(i) {
  options(qelml.threads = FALSE)
  requireNamespace("qelml")
}))
one_worker <- function(X, FUN, ...) base::lapply(X, FUN)
mappers <- list(`1 worker (this process)` = one_worker,
                `2 workers (future multisession)` = function(X, FUN, ...) {
                  future.apply::future_lapply(X, function(x) {
                    options(qelml.threads = FALSE)
                    FUN(x)
                  }, future.seed = NULL)
                })
times <- list()
for (r in seq_len(reps)) {
  for (name in names(mappers)) {
    out <- file.path(dir, "out")
    unlink(out, recursive = TRUE)
    t <- system.time(suppressWarnings(
      qel_tables(files, "article", spec, out = out, lapply = mappers[[name]],
                 batch = 1)))[["elapsed"]]
    times[[name]] <- c(times[[name]], t)
  }
}
for (name in names(times)) report(paste("out = rds,", name), median(times[[name]]))
speedup <- median(times[[1]]) / median(times[[2]])
cat(sprintf("two workers: %.2fx one\n", speedup))
future::plan(future::sequential)

# The whole dump alone and into SQLite, each in a fresh process.
child <- function(code) {
  script <- file.path(dir, "child.R")
  writeLines(c(
    if (nzchar(lib)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    "suppressMessages({library(qelml); library(DBI); library(RSQLite)})",
    "options(qelml.threads = TRUE)",
    sprintf("spec <- readRDS(%s)", deparse(file.path(dir, "spec.rds"))),
    "rss <- function(what) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1', grep(what, readLines('/proc/self/status'), value = TRUE))) / 1024",
    "base <- rss('^VmRSS')",
    sprintf("t <- system.time(suppressWarnings(%s))[['elapsed']]", code),
    "cat(t, rss('^VmHWM') - base, '\\n')"), script)
  out <- system2(file.path(R.home("bin"), "Rscript"), script, stdout = TRUE)
  as.numeric(strsplit(trimws(out[[length(out)]]), " ")[[1]])
}
saveRDS(spec, file.path(dir, "spec.rds"))
alone <- child(sprintf("qel_tables(%s, 'article', spec)", deparse(dump)))
db_path <- file.path(dir, "bib.sqlite")
into_db <- child(sprintf(paste(
  "{con <- dbConnect(SQLite(), %s); qel_tables(%s, 'article', spec, db = con);",
  "dbDisconnect(con)}"), deparse(db_path), deparse(dump)))
report("qel_tables() of the whole dump", alone[[1]],
       sprintf("peak +%.0f MB", alone[[2]]))
report("the whole dump into SQLite", into_db[[1]],
       sprintf("peak +%.0f MB; %.2fx qel_tables()", into_db[[2]],
               into_db[[1]] / alone[[1]]))
con <- DBI::dbConnect(RSQLite::SQLite(), db_path)
for (t in names(whole)) {
  n <- DBI::dbGetQuery(con, sprintf('SELECT COUNT(*) AS n FROM "%s"', t))$n
  stopifnot(n == nrow(whole[[t]]))
}
DBI::dbDisconnect(con)
cat("row counts in the database equal qel_tables()\n")

if (nzchar(out_md)) {
  tab <- do.call(rbind, rows)
  writeLines(c("| case | seconds | load | note |", "| --- | ---: | ---: | --- |",
               sprintf("| %s | %.2f | %s | %s |", tab$case, tab$seconds,
                       tab$load, tab$note)), out_md)
}
