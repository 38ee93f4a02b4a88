# qelml against xml2 at the R level, step by step, on one document:
#
#   read     parse the file into a document
#   select   every <record> element
#   text     the text of every <name> element
#   attrs    the id attribute of every record
#   records  records to a data frame: id (attribute), name, value (child texts)
#   workflow read + select + records, the whole job
#
#   Rscript bench/r_peers.R DOC.xml [OUT.md]
#
# Each peer runs in a fresh R process of its own.  The process loads its
# package, notes its resident memory, runs the workflow once and reads the
# peak (VmHWM) from /proc/self/status: the peak growth is that peak minus
# the resident memory before the run, so it holds native memory (the parsed
# document) as well as R's heap.  Then every step is timed with bench::mark
# (median of 3; the steps after read work on a document read beforehand).
# The table goes to OUT.md (default: standard output), the figures to OUT.rds
# beside it.  Set QEL_RLIB to the
# library holding the qelml to measure.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/r_peers.R DOC.xml [OUT.md]")
doc_path <- normalizePath(args[[1]])
out_path <- if (length(args) >= 2) args[[2]] else ""

steps <- list(
  qelml = list(
    read = quote(qelml::qel_read(path)),
    select = quote(qelml::qel_find(doc, "record")),
    text = quote(qelml::qel_text(qelml::qel_find(doc, "name"))),
    attrs = quote(qelml::qel_attr(recs, "id")),
    records = quote(qelml::qel_records(recs, c("@id", "name", "value")))
  ),
  xml2 = list(
    read = quote(xml2::read_xml(path)),
    select = quote(xml2::xml_find_all(doc, "//record")),
    text = quote(xml2::xml_text(xml2::xml_find_all(doc, "//name"))),
    attrs = quote(xml2::xml_attr(recs, "id")),
    records = quote(data.frame(
      id = xml2::xml_attr(recs, "id"),
      name = xml2::xml_text(xml2::xml_find_first(recs, "./name")),
      value = xml2::xml_text(xml2::xml_find_first(recs, "./value"))
    ))
  )
)

child_template <- '
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
invisible(suppressPackageStartupMessages(loadNamespace("@PEER@")))
invisible(loadNamespace("bench"))
path <- "@DOC@"
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
steps <- as.list(quote(@STEPS@))[-1]
workflow <- function() {
  doc <- eval(steps$read)
  recs <- eval(steps$select)
  eval(steps$records)
}
invisible(gc())
# Resets the peak to the current resident size (Linux 4.0 and later), so
# that the peak below belongs to the workflow, not to loading the packages.
tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL,
         warning = function(w) NULL)
base <- status_kb("VmRSS")
first <- system.time(df <- workflow())[["elapsed"]]
peak <- status_kb("VmHWM") - base
check <- list(rows = nrow(df), first = as.character(unlist(df[1, ])),
              last = as.character(unlist(df[nrow(df), ])))
rm(df)
invisible(gc())
time_of <- function(expr, env) {
  m <- bench::mark(eval(expr, env), iterations = 3, check = FALSE,
                   memory = FALSE, filter_gc = FALSE)
  as.numeric(m$median)
}
env <- environment()
times <- c(read = time_of(steps$read, env))
doc <- eval(steps$read)
recs <- eval(steps$select)
for (s in c("select", "text", "attrs", "records")) {
  times[[s]] <- time_of(steps[[s]], env)
}
times[["workflow"]] <- time_of(quote(workflow()), env)
saveRDS(list(first = first, peak = peak, times = times, check = check),
        "@OUT@")
'

run_peer <- function(peer) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  code <- child_template
  code <- sub("@PEER@", peer, code, fixed = TRUE)
  code <- sub("@DOC@", doc_path, code, fixed = TRUE)
  code <- sub("@OUT@", out, code, fixed = TRUE)
  code <- sub("@STEPS@", paste(deparse(steps[[peer]]), collapse = "\n"),
              code, fixed = TRUE)
  writeLines(code, script)
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", script))
  if (status != 0) stop("the ", peer, " run failed")
  readRDS(out)
}

res <- lapply(c(qelml = "qelml", xml2 = "xml2"), run_peer)
if (!identical(res$qelml$check, res$xml2$check)) {
  stop("the peers disagree on the data frame")
}

sec <- function(x) sprintf("%.3f s", x)
mb <- function(x) sprintf("%.0f MB", x / 1e6)
step_names <- c("read", "select", "text", "attrs", "records", "workflow")
lines <- c(
  sprintf("Document: `%s`, %.1f MB, %d records. Median of 3 runs per step.",
          basename(doc_path), file.size(doc_path) / 1e6, res$qelml$check$rows),
  "",
  "| step | qelml | xml2 | xml2 / qelml |",
  "|---|---:|---:|---:|",
  vapply(step_names, function(s) {
    q <- res$qelml$times[[s]]
    x <- res$xml2$times[[s]]
    sprintf("| %s | %s | %s | %.1fx |", s, sec(q), sec(x), x / q)
  }, ""),
  sprintf("| workflow, peak RSS growth (first run) | %s | %s | %.1fx |",
          mb(res$qelml$peak), mb(res$xml2$peak),
          res$xml2$peak / res$qelml$peak)
)
cat(lines, sep = "\n", file = out_path)
if (nzchar(out_path)) {
  cat(lines, sep = "\n")
  saveRDS(res, sub("[.]md$", ".rds", out_path))
}
