# Printing and writing large documents: qelml's bounded previews and
# streamed writes beside xml2.
#
#   Rscript bench/print_write.R [RUNS] [OUT.md]
#
# The document holds RUNS text runs of 63 MiB (default 7: 462 MB, the size
# the default limits accept with max_text), written to a temporary file by
# a shell pipeline so that R never holds it. Each case is timed with
# bench::mark (median of 3 after a warm-up) and its peak resident memory
# (VmHWM) is read in a fresh R process of its own. QEL_RLIB names the
# library holding the qelml to measure.

args <- commandArgs(trailingOnly = TRUE)
runs <- if (length(args) >= 1) as.integer(args[[1]]) else 7L
out_path <- if (length(args) >= 2) args[[2]] else ""
lib <- Sys.getenv("QEL_RLIB")

src <- tempfile(fileext = ".xml")
run_bytes <- 63 * 1024^2
system(sprintf(
  paste("{ printf '<r>'; i=0; while [ $i -lt %d ]; do printf '<t>';",
        "head -c %.0f /dev/zero | tr '\\000' x; printf '</t>'; i=$((i+1));",
        "done; printf '</r>'; } > %s"),
  runs, run_bytes, shQuote(src)))

cases <- list(
  `qelml print(root)` = quote(capture.output(print(qelml::qel_root(doc)))),
  `qelml print(doc)` = quote(capture.output(print(doc))),
  `qelml format(children)` = quote(format(qelml::qel_children(doc))),
  `qelml write to file` = quote(qelml::qel_write(doc, out)),
  `qelml write to .gz` = quote(qelml::qel_write(doc, out_gz)),
  `xml2 print(root)` = quote(capture.output(print(xml2::xml_root(doc)))),
  `xml2 write to file` = quote(xml2::write_xml(doc, out))
)
reader <- function(name) {
  if (startsWith(name, "qelml")) quote(qelml::qel_read(src)) else
    quote(xml2::read_xml(src, options = "HUGE"))
}

# One case in a fresh process: read, note memory, run once for the peak,
# then time it.
measure <- function(name) {
  script <- tempfile(fileext = ".R")
  res_file <- tempfile(fileext = ".rds")
  code <- c(
    if (nzchar(lib)) sprintf(".libPaths(c(%s, .libPaths()))", deparse(lib)),
    sprintf("src <- %s; out <- tempfile(fileext = '.xml')", deparse(src)),
    "out_gz <- tempfile(fileext = '.xml.gz')",
    "hwm <- function() { s <- readLines('/proc/self/status');",
    "  as.numeric(gsub('[^0-9]', '', grep('^VmHWM', s, value = TRUE))) * 1024 }",
    "rss <- function() { s <- readLines('/proc/self/status');",
    "  as.numeric(gsub('[^0-9]', '', grep('^VmRSS', s, value = TRUE))) * 1024 }",
    sprintf("doc <- %s", deparse(reader(name))),
    "# the read's own peak is forgotten: VmHWM restarts from here",
    "try(writeLines('5', '/proc/self/clear_refs'), silent = TRUE)",
    "before <- rss()",
    sprintf("ok <- tryCatch({ %s; TRUE }, error = function(e) conditionMessage(e))",
            deparse(cases[[name]], width.cutoff = 500L)),
    "peak <- hwm() - before",
    "t <- if (isTRUE(ok)) bench::mark(",
    sprintf("  %s,", deparse(cases[[name]], width.cutoff = 500L)),
    "  iterations = 3, check = FALSE, memory = FALSE)$median else NA",
    sprintf("saveRDS(list(ok = ok, peak = peak, time = as.numeric(t)), %s)",
            deparse(res_file))
  )
  writeLines(code, script)
  system2("Rscript", c("--vanilla", script), stdout = "", stderr = "")
  if (!file.exists(res_file)) return(list(ok = "process failed", peak = NA,
                                          time = NA))
  readRDS(res_file)
}

rows <- lapply(names(cases), function(name) {
  if (startsWith(name, "xml2") && !requireNamespace("xml2", quietly = TRUE)) {
    return(NULL)
  }
  r <- measure(name)
  data.frame(
    case = name,
    seconds = if (isTRUE(r$ok)) sprintf("%.3f", r$time) else "-",
    peak_growth_mb = if (isTRUE(r$ok)) sprintf("%.0f", r$peak / 1e6) else "-",
    note = if (isTRUE(r$ok)) "" else substr(gsub("\n", " ", r$ok), 1, 70)
  )
})
table <- do.call(rbind, rows)
lines <- c(
  sprintf("Document: %d text runs of 63 MiB (%.0f MB).", runs,
          file.size(src) / 1e6),
  "",
  "| case | median s | peak growth MB | note |",
  "|---|---:|---:|---|",
  sprintf("| %s | %s | %s | %s |", table$case, table$seconds,
          table$peak_growth_mb, table$note)
)
unlink(src)
if (nzchar(out_path)) writeLines(lines, out_path) else writeLines(lines)
