# How fast, and at what memory cost, qelml refuses hostile input.
#
#   Rscript bench/hostile.R [OUT.md]
#
# Every case runs in a fresh R process of its own: the input is built, the
# process notes its resident memory, parses the input once through the
# parse routine with default options (plus the limit the case is about),
# and reads the peak (VmHWM) from /proc/self/status.  The peak growth is
# what the refusal cost on top of holding the input.  The time is the median
# of 5 parses (bench::mark).  Set QEL_RLIB to the library holding the qelml
# to measure.  The table goes to OUT.md (default: standard output).

cases <- list(
  "billion laughs" = quote({
    lv <- vapply(1:9, function(i) sprintf('<!ENTITY l%d "%s">', i,
      strrep(sprintf("&l%s;", if (i > 1) i - 1 else ""), 10)), "")
    charToRaw(paste0('<!DOCTYPE r [<!ENTITY l "lol">', paste(lv, collapse = ""),
                     "]><r>&l9;</r>"))
  }),
  "quadratic blowup (50 kB entity x 50,000)" = quote(charToRaw(paste0(
    '<!DOCTYPE r [<!ENTITY a "', strrep("x", 50000), '">]><r>',
    strrep("&a;", 50000), "</r>"))),
  "external entity (SYSTEM file)" = quote(charToRaw(
    '<!DOCTYPE r [<!ENTITY x SYSTEM "file:///etc/passwd">]><r>&x;</r>')),
  "external parameter entity (http)" = quote(charToRaw(paste0(
    '<!DOCTYPE r [<!ENTITY % p SYSTEM "http://127.0.0.1:9/p.dtd"> %p;]>',
    "<r/>"))),
  "external DTD subset" = quote(charToRaw(
    '<!DOCTYPE r SYSTEM "http://127.0.0.1:9/r.dtd"><r>&x;</r>')),
  "external DTD subset, allow_doctype" = quote(charToRaw(
    '<!DOCTYPE r SYSTEM "http://127.0.0.1:9/r.dtd"><r>&x;</r>')),
  "undeclared entity" = quote(charToRaw("<r>&undeclared;</r>")),
  "1,000,000 levels of nesting" = quote(
    c(rep(charToRaw("<a>"), 1e6), rep(charToRaw("</a>"), 1e6))),
  "5,000 attributes on one element" = quote(charToRaw(paste0(
    "<a ", paste0("a", 1:5000, '="v"', collapse = " "), "/>"))),
  "70 MB text run" = quote(
    c(charToRaw("<a>"), rep(as.raw(0x61), 70e6), charToRaw("</a>"))),
  "max_nodes = 1e5 (1e6 elements)" = quote(charToRaw(paste0(
    "<r>", strrep("<a/>", 1e6), "</r>"))),
  "max_memory = 10 MB (1e6 elements)" = quote(charToRaw(paste0(
    "<r>", strrep("<a/>", 1e6), "</r>")))
)
options_of <- list(
  "external DTD subset, allow_doctype" = list(allow_doctype = TRUE),
  "max_nodes = 1e5 (1e6 elements)" = list(max_nodes = 1e5),
  "max_memory = 10 MB (1e6 elements)" = list(max_memory = 1e7)
)

args <- commandArgs(trailingOnly = TRUE)

if (length(args) >= 1 && args[[1]] == "--case") {
  lib <- Sys.getenv("QEL_RLIB")
  if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
  ns <- loadNamespace("qelml")
  invisible(loadNamespace("bench"))
  parse <- get("C_qel_parse", envir = ns)
  name <- args[[2]]
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
                 value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) * 1024
  }
  input <- eval(cases[[name]])
  opts <- options_of[[name]]
  invisible(gc())
  # Resets the peak to the current resident size (Linux 4.0 and later), so
  # that building the input does not count as the parse's peak.
  tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL,
           warning = function(w) NULL)
  base <- status_kb("VmRSS")
  res <- .Call(parse, input, opts)
  peak <- status_kb("VmHWM") - base
  timing <- bench::mark(.Call(parse, input, opts), iterations = 5,
                        check = FALSE, memory = FALSE, filter_gc = FALSE)
  saveRDS(list(input = length(input), name = res$name,
               offset = res$byte_offset, peak = peak,
               time = as.numeric(timing$median)), args[[3]])
  quit(save = "no")
}

out_path <- if (length(args) >= 1) args[[1]] else ""
script <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE),
                                   value = TRUE)[[1]])
run_case <- function(name) {
  out <- tempfile(fileext = ".rds")
  status <- system2(file.path(R.home("bin"), "Rscript"),
                    c("--vanilla", shQuote(script), "--case", shQuote(name),
                      shQuote(out)))
  if (status != 0) stop("case failed: ", name)
  readRDS(out)
}

size <- function(bytes) {
  if (bytes >= 1e6) sprintf("%.1f MB", bytes / 1e6)
  else if (bytes >= 1e3) sprintf("%.1f kB", bytes / 1e3)
  else sprintf("%d B", as.integer(bytes))
}
time <- function(s) {
  if (s >= 1) sprintf("%.2f s", s)
  else if (s >= 1e-3) sprintf("%.1f ms", s * 1e3)
  else sprintf("%.0f µs", s * 1e6)
}

lines <- c(
  "| input | size | status | refused at byte | time (median of 5) | peak RSS growth |",
  "|---|---:|---|---:|---:|---:|"
)
for (name in names(cases)) {
  r <- run_case(name)
  lines <- c(lines, sprintf("| %s | %s | `%s` | %s | %s | %s |", name,
                            size(r$input), r$name,
                            format(r$offset, big.mark = ",", scientific = FALSE),
                            time(r$time), size(max(r$peak, 0))))
}
cat(lines, sep = "\n", file = out_path)
if (nzchar(out_path)) cat(lines, sep = "\n")
