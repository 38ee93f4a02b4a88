# qel_read() against the engine's own tree build and against xml2, on one
# file:
#
#   Rscript bench/r_read.R DOC.xml TREE_FILE [REPS] [OUT.md]
#
# TREE_FILE is the bench/tree_file program.  Each repetition, in turn: the
# engine's build from memory and from the file (tree_file DOC 2 memory|file,
# the second of two builds in its process, so that its memory is warm as a
# session's is), qel_read() of the path, qel_read() of the bytes as a raw
# vector (read beforehand), and xml2's read_xml() of the path.  Figures are
# CPU seconds (user + system) of this process or the native one; the table
# gives the median and the best of REPS (default 5) and each reading's ratio
# to the engine doing the same work: qel_read(path) and read_xml() against
# the build that reads the file, qel_read(raw) against the build from
# memory.  Set QEL_RLIB to the library holding the qelml to measure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2)
  stop("usage: Rscript bench/r_read.R DOC.xml TREE_FILE [REPS] [OUT.md]")
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
doc_path <- normalizePath(args[[1]])
tree_file <- normalizePath(args[[2]])
reps <- if (length(args) >= 3) as.integer(args[[3]]) else 5L
out_path <- if (length(args) >= 4) args[[4]] else ""

bytes <- readBin(doc_path, "raw", file.size(doc_path))
cpu <- function(expr) {
  gc(FALSE)
  t <- system.time(expr, gcFirst = FALSE)
  unname(t[["user.self"]] + t[["sys.self"]])
}
native <- function(mode) {
  out <- system2(tree_file, c(shQuote(doc_path), "2", mode), stdout = TRUE)
  as.numeric(out[[2]])
}

times <- list(memory = numeric(), file = numeric(), path = numeric(),
              raw = numeric(), xml2 = numeric())
for (r in seq_len(reps)) {
  times$memory <- c(times$memory, native("memory"))
  times$file <- c(times$file, native("file"))
  times$path <- c(times$path, cpu(d <- qelml::qel_read(doc_path)))
  rm(d)
  times$raw <- c(times$raw, cpu(d <- qelml::qel_read(bytes)))
  rm(d)
  times$xml2 <- c(times$xml2, cpu(d <- xml2::read_xml(doc_path)))
  rm(d)
}

mb <- length(bytes) / 1e6
labels <- c(memory = "engine, from memory (64 KiB feeds)",
            file = "engine, reading the file (64 KiB reads)",
            path = "qel_read(path)", raw = "qel_read(raw vector)",
            xml2 = "xml2::read_xml(path)")
# The engine's run doing the same work as each reading.
peer <- c(memory = "memory", file = "file", path = "file", raw = "memory",
          xml2 = "file")
med <- vapply(times, stats::median, 0)
best <- vapply(times, min, 0)
lines <- c(
  sprintf("%s, %.1f MB; CPU seconds, %d repetitions interleaved.",
          basename(doc_path), mb, reps),
  "",
  "| reading | median s | best s | MB/s (best) | / engine (median) | / engine (best) |",
  "|---|---:|---:|---:|---:|---:|",
  sprintf("| %s | %.3f | %.3f | %.0f | %.2f | %.2f |", labels[names(times)],
          med, best, mb / best, med / med[peer[names(times)]],
          best / best[peer[names(times)]])
)
if (nzchar(out_path)) {
  writeLines(lines, out_path)
  saveRDS(times, sub("\\.md$", ".rds", out_path))
}
writeLines(lines)
