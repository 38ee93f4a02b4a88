# Linked tables: qel_tables() with an explicit six-table spec beside lxml's
# iterparse (with element clearing) doing the same extraction in ordinary
# Python, on a generated bibliographic dump; the tables are checked to be
# identical first.  Then qel_paths() beside Expat with empty handlers on the
# same bytes, and a file ten times larger read with a callback, with the
# growth of the R process's peak resident memory.  qel_tables() and
# qel_paths() run with the worker thread (the default) and with
# options(qelml.threads = FALSE); qel_tables() also with a callback taking
# chunks of 2,000 records.  CPU is that of all the process's threads, so
# a run whose wall time is below its CPU time had the two threads working
# side by side.
#
#   python3 bench/gen_bib.py build/bench-data/bib.xml 45
#   python3 bench/gen_bib.py build/bench-data/bib10.xml 450 27
#   Rscript bench/tables.R build/bench-data/bib.xml [BIG.xml] [REPS]
#
# Needs the package installed in QEL_RLIB (default build/rlib), python3
# with lxml at /usr/bin/python3, and build/bench/bench/survey_file for the
# engine-only survey figure.
args <- commandArgs(trailingOnly = TRUE)
data <- args[[1]]
big <- if (length(args) >= 2 && nzchar(args[[2]])) args[[2]] else NULL
reps <- if (length(args) >= 3) as.integer(args[[3]]) else 3L
library(qelml, lib.loc = Sys.getenv("QEL_RLIB", "build/rlib"))
python <- "/usr/bin/python3"
lxml_script <- "bench/tables_lxml.py"
cpu <- function(t) t[["user.self"]] + t[["sys.self"]]
mb <- file.size(data) / 1e6

spec <- qel_table("article",
  fields = c(id = "@id", year = "@year", title = "title",
             journal = "journal/name", issn = "journal/issn",
             abstract = "abstract"),
  children = list(
    author = qel_table("authors/author", c(author_id = "@id", name = "name"),
      children = list(
        affiliation = qel_table("affiliation",
                                c(ref = "@ref", affiliation = ".")))),
    subject = qel_table("subjects/subject",
                        c(major = "@major", descriptor = "descriptor"),
      children = list(qualifier = qel_table("qualifier", c(qualifier = ".")))),
    keyword = qel_table("keywords/keyword", c(keyword = "."))))
run <- function(x = data, ...) qel_tables(x, "article", spec, key = "id", ...)

check <- function() {
  ours <- run()
  dir <- tempfile()
  dir.create(dir)
  system2(python, c(lxml_script, data, dir), stdout = TRUE)
  for (name in names(ours)) {
    df <- ours[[name]]
    py <- utils::read.delim(file.path(dir, paste0(name, ".tsv")),
                            header = FALSE, col.names = names(df),
                            colClasses = ifelse(startsWith(names(df), "."),
                                                "numeric", "character"),
                            na.strings = "NA", quote = "", encoding = "UTF-8",
                            comment.char = "")
    stopifnot(identical(unclass(py), unclass(df)) ||
              isTRUE(all.equal(py, df, check.attributes = FALSE)))
  }
  unlink(dir, recursive = TRUE)
  vapply(ours, nrow, 1L)
}
rows <- check()
cat(sprintf("%.1f MB; rows: %s; identical to lxml's\n", mb,
            paste(names(rows), rows, sep = " ", collapse = ", ")))

runs <- list()
timed <- function(peer, i, expr) {
  gc()
  t <- system.time(expr)
  runs[[length(runs) + 1]] <<- data.frame(peer = peer, rep = i,
                                          elapsed = t[["elapsed"]],
                                          cpu = cpu(t))
}
counted <- function(tabs) NULL
for (i in seq_len(reps)) {
  for (threads in c(TRUE, FALSE)) {
    options(qelml.threads = threads)
    off <- if (threads) "" else ", threads off"
    timed(paste0("qel_tables", off), i, run())
    timed(paste0("qel_tables chunk 2000", off), i,
          run(chunk = 2000, callback = counted))
    timed(paste0("qel_paths", off), i, qel_paths(data))
  }
  options(qelml.threads = TRUE)
  py <- scan(text = system2(python, c(lxml_script, data), stdout = TRUE),
             quiet = TRUE)
  runs[[length(runs) + 1]] <- data.frame(peer = "lxml iterparse", rep = i,
                                         elapsed = py[[1]], cpu = py[[2]])
}
runs <- do.call(rbind, runs)
summ <- do.call(rbind, lapply(split(runs, runs$peer), function(r) data.frame(
  peer = r$peer[[1]], best_elapsed = min(r$elapsed),
  best_cpu = min(r$cpu), MB_per_cpu_s = mb / min(r$cpu))))
print(runs, row.names = FALSE)
print(summ, row.names = FALSE, digits = 3)
q <- summ[summ$peer == "qel_tables", ]
l <- summ[summ$peer == "lxml iterparse", ]
cat(sprintf("lxml / qel_tables: %.2fx (best elapsed), %.2fx (best CPU)\n",
            l$best_elapsed / q$best_elapsed, l$best_cpu / q$best_cpu))

tool <- "build/bench/bench/survey_file"
if (file.exists(tool)) {
  cat(system2(tool, data, stdout = TRUE), sep = "\n")
}

if (!is.null(big)) {
  # In a fresh process, so that the runs above do not set its peak.
  cat(system2(file.path(R.home("bin"), "Rscript"),
              c("bench/tables_memory.R", big), stdout = TRUE), sep = "\n")
}
