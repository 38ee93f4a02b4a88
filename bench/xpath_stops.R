# How long string-heavy XPath expressions run before the default work
# budget stops them, and what ordinary string work on a large document
# costs in units and seconds.
#
#   Rscript bench/xpath_stops.R [OUT.md]
#
# The runaway cases read a 10 MB text once per element of 20,000; each is
# timed once (elapsed seconds until qel_error_xpath_budget).  The ordinary
# cases run over 1,000,000 items (about 130 MB of XML), median of 3
# (bench::mark).  Set QEL_RLIB to the library holding the qelml to measure.

lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(qelml)
args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else ""

runaway <- qel_read(paste0("<r><t>", strrep("abcdefghij", 1e6), "</t>",
                           strrep("<e/>", 20000), "</r>"))
runaway_exprs <- c(
  "count(//e[string-length(/r/t) > 0])",
  "count(//e[contains(/r/t, 'zz')])",
  "count(//e[substring(/r/t, 2) != ''])",
  "count(//e[normalize-space(/r/t) != ''])",
  "count(//e[concat(/r/t, 'x') != ''])"
)
rows <- character()
for (expr in runaway_exprs) {
  secs <- system.time(res <- tryCatch(qel_xpath_num(runaway, expr),
    qel_error_xpath_budget = function(e) "stopped by the budget"))[["elapsed"]]
  rows <- c(rows, sprintf("| `%s` | %s | %.2f |", expr,
                          if (is.character(res)) res else format(res), secs))
}

big <- qel_read(paste0("<r>", strrep(paste0(
  "<item><name>abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz</name>",
  "<desc>abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz</desc></item>"),
  1e6), "</r>"))
ordinary <- c(
  "string-length(string(/))",
  "count(//item[contains(desc, 'zzz')])",
  "count(//item[string-length(.) > 10])",
  "count(//item[normalize-space(desc) != name])"
)
for (expr in ordinary) {
  m <- bench::mark(qel_xpath_num(big, expr), iterations = 3,
                   check = FALSE, memory = FALSE)
  rows <- c(rows, sprintf("| `%s` (1e6 items) | %s | %.2f |", expr,
                          format(qel_xpath_num(big, expr)),
                          as.numeric(m$median)))
}

table <- c("| expression | result | seconds |", "|---|---|---|", rows)
if (nzchar(out)) writeLines(table, out) else writeLines(table)
