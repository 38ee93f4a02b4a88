# What it costs to save a parsed document and read it back, beside the XML
# text it came from:
#
#   Rscript bench/persist.R DOC.xml [OUT.md]
#
# For saveRDS() with its default gzip compression and without compression:
# the time to write, the file's size, the time to read it back and answer a
# first question (the root's name: the document is restored while R reads
# the file), all against parsing the XML text itself and its gzip size.
# Median of 3 runs each.  Set QEL_RLIB to the library holding the qelml to
# measure.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/persist.R DOC.xml [OUT.md]")
doc_path <- normalizePath(args[[1]])
out_path <- if (length(args) >= 2) args[[2]] else ""
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
library(qelml)

median_time <- function(expr, reps = 3) {
  expr <- substitute(expr)
  env <- parent.frame()
  times <- vapply(seq_len(reps), function(i) {
    gc()
    system.time(eval(expr, env))[["elapsed"]]
  }, 0)
  stats::median(times)
}

mb <- function(bytes) sprintf("%.1f MB", bytes / 1e6)
sec <- function(s) sprintf("%.2f s", s)

xml_size <- file.size(doc_path)
gz_xml <- tempfile(fileext = ".xml.gz")
con <- gzfile(gz_xml, "wb")
writeBin(readBin(doc_path, "raw", xml_size), con)
close(con)

parse_time <- median_time(doc <- qel_read(doc_path))
rows <- list(c("XML text (qel_read)", mb(xml_size), "", sec(parse_time)),
             c("XML text, gzip (qel_read)", mb(file.size(gz_xml)), "",
               sec(median_time(qel_read(gz_xml)))))
for (compress in c(TRUE, FALSE)) {
  rds <- tempfile(fileext = ".rds")
  save_time <- median_time(saveRDS(doc, rds, compress = compress))
  load_time <- median_time(qel_name(qel_root(readRDS(rds))))
  label <- if (compress) "saveRDS, gzip (default)" else "saveRDS, compress = FALSE"
  rows[[length(rows) + 1]] <- c(label, mb(file.size(rds)), sec(save_time), sec(load_time))
  unlink(rds)
}
unlink(gz_xml)

lines <- c(
  sprintf("Document: %s (%s)", basename(doc_path), mb(xml_size)),
  "",
  "| form | size | write | read back and first use |",
  "|---|---:|---:|---:|",
  vapply(rows, function(r) paste0("| ", paste(r, collapse = " | "), " |"), "")
)
writeLines(lines, if (nzchar(out_path)) out_path else stdout())
