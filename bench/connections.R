# Read speed of the connection parse routine: two builds of qelml side by
# side on one document, through a file connection and a gzip connection.
#
#   Rscript bench/connections.R OLD_LIB NEW_LIB DOC.xml [ROUNDS] [OUT.md]
#
# OLD_LIB and NEW_LIB are library folders, each holding an installed qelml
# (for example main's build and this branch's).  DOC.xml is compressed once
# beside itself (DOC.xml.gz, gzip level 6).  Each round runs, for every
# input and both builds in turn (the order alternating from round to
# round), a fresh R process that parses the input through
# .Call(C_qel_parse_connection) on a newly opened connection, timed with
# bench::mark (3 iterations after one warm-up parse; the document is freed
# between iterations), in wall-clock time and in the process's CPU time
# (user + system, less disturbed by other work on a busy machine).  The
# report gives, per build and input, the median over the rounds of each
# process's median, the best single parse, and the new build's figures as
# percentages of the old one's.  The table goes to
# OUT.md (default: standard output).

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 3) {
  stop("usage: Rscript bench/connections.R OLD_LIB NEW_LIB DOC.xml [ROUNDS] [OUT.md]")
}
libs <- c(old = normalizePath(args[[1]]), new = normalizePath(args[[2]]))
doc <- normalizePath(args[[3]])
rounds <- if (length(args) >= 4) as.integer(args[[4]]) else 5L
out_path <- if (length(args) >= 5) args[[5]] else ""

gz <- paste0(doc, ".gz")
if (!file.exists(gz) || file.mtime(gz) < file.mtime(doc)) {
  con <- gzfile(gz, "wb", compression = 6)
  src <- file(doc, "rb")
  repeat {
    bytes <- readBin(src, "raw", 1048576L)
    if (!length(bytes)) break
    writeBin(bytes, con)
  }
  close(src)
  close(con)
}
inputs <- list(file = list(path = doc, open = "file"),
               gzip = list(path = gz, open = "gzfile"))

# The child: loads the build, parses once (warm-up), then times the parse.
child <- '
args <- commandArgs(trailingOnly = TRUE)
library(qelml, lib.loc = args[[1]])
path <- args[[2]]
open_con <- match.fun(args[[3]])
cpu <- numeric()
parse_once <- function() {
  start <- proc.time()
  con <- open_con(path, "rb")
  on.exit(close(con))
  res <- .Call(qelml:::C_qel_parse_connection, con, NULL)
  if (!identical(res$name, "QEL_OK")) stop("parse failed: ", res$message)
  used <- proc.time() - start
  cpu <<- c(cpu, used[["user.self"]] + used[["sys.self"]])
  invisible(NULL)
}
parse_once()
cpu <- numeric()
m <- bench::mark(parse_once(), iterations = 3, check = FALSE,
                 filter_gc = FALSE, memory = FALSE)
t <- as.numeric(m$time[[1]])
cat(median(t), min(t), median(cpu), min(cpu), "\n")
'
child_file <- tempfile(fileext = ".R")
writeLines(child, child_file)
rscript <- file.path(R.home("bin"), "Rscript")

runs <- list()
for (r in seq_len(rounds)) {
  order <- if (r %% 2 == 1) names(libs) else rev(names(libs))
  for (input in names(inputs)) {
    for (build in order) {
      got <- system2(rscript, c(shQuote(child_file), shQuote(libs[[build]]),
                                shQuote(inputs[[input]]$path),
                                inputs[[input]]$open), stdout = TRUE)
      v <- as.numeric(strsplit(trimws(tail(got, 1)), " ")[[1]])
      runs[[length(runs) + 1]] <- data.frame(
        round = r, input = input, build = build, median = v[1], best = v[2],
        cpu_median = v[3], cpu_best = v[4])
      message(sprintf(
        "round %d %-4s %-3s wall median %.3f best %.3f, CPU median %.3f best %.3f s",
        r, input, build, v[1], v[2], v[3], v[4]))
    }
  }
}
runs <- do.call(rbind, runs)

fmt <- function(x) sprintf("%.3f", x)
lines <- c(
  sprintf("Document: %s (%.1f MB; gzip %.1f MB), %d rounds, load before %s",
          basename(doc), file.size(doc) / 1e6, file.size(gz) / 1e6, rounds,
          paste(readLines("/proc/loadavg", warn = FALSE), collapse = "")),
  "",
  paste("| input | time | old median (s) | new median (s) | old best (s) |",
        "new best (s) | new/old median | new/old best |"),
  "|---|---|---:|---:|---:|---:|---:|---:|")
for (input in names(inputs)) {
  sel <- runs[runs$input == input, ]
  for (kind in c("wall", "CPU")) {
    m <- if (kind == "wall") sel$median else sel$cpu_median
    b <- if (kind == "wall") sel$best else sel$cpu_best
    med <- tapply(m, sel$build, median)
    best <- tapply(b, sel$build, min)
    lines <- c(lines, sprintf(
      "| %s | %s | %s | %s | %s | %s | %.1f %% | %.1f %% |", input, kind,
      fmt(med[["old"]]), fmt(med[["new"]]), fmt(best[["old"]]),
      fmt(best[["new"]]), 100 * med[["new"]] / med[["old"]],
      100 * best[["new"]] / best[["old"]]))
  }
}
writeLines(lines, if (nzchar(out_path)) out_path else stdout())
if (nzchar(out_path)) writeLines(lines)
