# qelml's XPath against xml2 (libxml2) on one document, in one R process:
# each expression is evaluated by both, the results are checked to be the
# same, then timed in interleaved rounds (qelml, xml2, qelml, xml2, ...).
#
#   Rscript bench/r_xpath.R DOC.xml [OUT.md] [ROUNDS]
#
# DOC.xml is build/bench-data/xpath.xml from bench/gen_docs (records in a
# default namespace, which xml2 reaches through its d1 prefix).  Node sets
# are compared by count and by the text of every node (white space
# removed); numbers by value.
# Times are wall-clock seconds per evaluation: best and median over ROUNDS
# (default 5).  Set QEL_RLIB to the library holding the qelml to measure.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/r_xpath.R DOC.xml [OUT.md] [ROUNDS]")
doc_path <- normalizePath(args[[1]])
out_path <- if (length(args) >= 2) args[[2]] else ""
rounds <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
suppressPackageStartupMessages({
  library(qelml)
  library(xml2)
})

exprs <- c(
  "//record[@type='customer']/name",
  "//record[amount > 5000]",
  "count(//record)",
  "//lat",
  "//record[status='closed'][city='Porto']/name",
  "//amount[@currency='DKK']/..",
  "//record[last()]/preceding-sibling::record[1]/name",
  "sum(//record[city='Oslo']/amount)"
)
# The same expression with xml2's prefix for the default namespace.
d1 <- function(e) gsub("(?<![@'\\w(-])(record|name|amount|lat|status|city)\\b(?!\\()",
                       "d1:\\1", e, perl = TRUE)

qx <- qel_read(doc_path)
xx <- read_xml(doc_path)

is_num <- function(e) grepl("^(count|sum)\\(", e)
run_qel <- function(e) if (is_num(e)) qel_xpath_num(qx, e) else qel_xpath(qx, e)
run_xml2 <- function(e) {
  if (is_num(e)) xml_find_num(xx, d1(e)) else xml_find_all(xx, d1(e))
}

same <- function(e, a, b) {
  if (is_num(e)) return(isTRUE(all.equal(a, b, tolerance = 1e-12)))
  # xml2 drops blank text nodes (its default NOBLANKS), so texts are
  # compared without white space.
  squeeze <- function(x) gsub("[[:space:]]+", "", x)
  length(a) == length(b) && identical(squeeze(qel_text(a)), squeeze(xml_text(b)))
}

rows <- list()
for (e in exprs) {
  a <- run_qel(e)
  b <- run_xml2(e)
  ok <- same(e, a, b)
  size <- if (is_num(e)) format(a, scientific = FALSE) else paste(length(a), "nodes")
  rows[[e]] <- list(ok = ok, size = size, qel = numeric(), xml2 = numeric())
  rm(a, b)
}
invisible(gc())
for (r in seq_len(rounds)) {
  for (e in exprs) {
    rows[[e]]$qel <- c(rows[[e]]$qel, system.time(run_qel(e))[["elapsed"]])
    rows[[e]]$xml2 <- c(rows[[e]]$xml2, system.time(run_xml2(e))[["elapsed"]])
  }
}

fmt <- function(x) sprintf("%.3f", x)
lines <- c(
  sprintf("Document: %s (%.1f MB), %d interleaved rounds; seconds per evaluation, best / median.",
          basename(doc_path), file.size(doc_path) / 1e6, rounds),
  "",
  "| expression | result | qelml | xml2 | xml2 / qelml (median) | same result |",
  "|---|---|---|---|---|---|"
)
for (e in exprs) {
  x <- rows[[e]]
  lines <- c(lines, sprintf("| `%s` | %s | %s / %s | %s / %s | %.1fx | %s |",
    e, x$size, fmt(min(x$qel)), fmt(median(x$qel)), fmt(min(x$xml2)),
    fmt(median(x$xml2)), median(x$xml2) / max(median(x$qel), 1e-4),
    if (x$ok) "yes" else "NO"))
}
if (nzchar(out_path)) writeLines(lines, out_path)
cat(lines, sep = "\n")
if (!all(vapply(rows, function(x) x$ok, TRUE))) quit(status = 1)
