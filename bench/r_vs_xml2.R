# qelml against xml2 on a 50 MB data-oriented document: read it, then turn
# its records into a data frame of three columns (one attribute, two child
# texts). Each peer runs in a fresh R process of its own, so that the peak
# resident memory of one does not hide the other's.
#
#   Rscript bench/r_vs_xml2.R [path/to/doc.xml]
#
# Without a path the document is generated (deterministically) under
# tempdir(). Set QEL_RLIB to the library holding the qelml to measure.
# Prints one table: elapsed and CPU time of the first run, median time of 3
# more runs (bench::mark), peak RSS growth over the process's RSS after
# loading the package (from the first run), and the ratios.

args <- commandArgs(trailingOnly = TRUE)

# --- the document --------------------------------------------------------------
# 137,908 records of about 365 bytes: 50 MB. Every record has the three
# measured fields plus as much again that the data frame does not use.
generate_doc <- function(path, n = 137908L) {
  set.seed(20240318)
  words <- c("harbour", "tide", "schooner", "anchor", "quay", "buoy", "cargo",
             "ferry", "gull", "lantern", "mooring", "pilot", "rope", "sail")
  phrase <- function(k) {
    vapply(seq_len(n), function(i) paste(sample(words, k, TRUE),
                                         collapse = " "), "")
  }
  rec <- sprintf(paste0(
    '  <record id="%d" kind="%s" active="%s">\n',
    "    <name>%s</name>\n",
    "    <value>%.4f</value>\n",
    "    <when>2024-%02d-%02dT%02d:%02d:00Z</when>\n",
    '    <place lat="%.5f" lon="%.5f">%s</place>\n',
    "    <note>%s</note>\n",
    "  </record>"),
    seq_len(n), sample(c("sale", "return", "transfer"), n, TRUE),
    sample(c("true", "false"), n, TRUE), phrase(3), runif(n, 0, 1e5),
    sample(1:12, n, TRUE), sample(1:28, n, TRUE), sample(0:23, n, TRUE),
    sample(0:59, n, TRUE), runif(n, -90, 90), runif(n, -180, 180),
    phrase(2), phrase(19))
  con <- file(path, "wb")
  on.exit(close(con))
  writeLines(c('<?xml version="1.0" encoding="UTF-8"?>', "<dataset>", rec,
               "</dataset>"), con, useBytes = TRUE)
  invisible(path)
}

doc_path <- if (length(args) >= 1) {
  args[[1]]
} else {
  file.path(tempdir(), "qelml-bench-records.xml")
}
if (!file.exists(doc_path)) {
  cat("generating", doc_path, "\n")
  generate_doc(doc_path)
}

# --- one peer in its own process --------------------------------------------------
peer_code <- list(
  qelml = quote({
    doc <- qelml::qel_read(path)
    recs <- qelml::qel_find(doc, "record")
    qelml::qel_records(recs, c("@id", "name", "value"))
  }),
  xml2 = quote({
    doc <- xml2::read_xml(path)
    recs <- xml2::xml_find_all(doc, "//record")
    data.frame(
      id = xml2::xml_attr(recs, "id"),
      name = xml2::xml_text(xml2::xml_find_first(recs, "./name")),
      value = xml2::xml_text(xml2::xml_find_first(recs, "./value"))
    )
  })
)

# The child process: loads one package, notes its resident memory, runs the
# work once (peak growth from that run), then times three more runs.
child_template <- '
lib <- Sys.getenv("QEL_RLIB")
if (nzchar(lib)) .libPaths(c(lib, .libPaths()))
invisible(suppressPackageStartupMessages(loadNamespace("@PEER@")))
path <- "@DOC@"
rss <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) * 1024
}
work <- function() @WORK@
invisible(gc())
base <- rss("VmRSS")
used <- system.time(df <- work())
first <- used[["elapsed"]]
cpu <- used[["user.self"]] + used[["sys.self"]]
peak <- rss("VmHWM") - base
rows <- nrow(df)
check <- df[c(1, rows), ]
rm(df)
invisible(gc())
timing <- bench::mark(work(), iterations = 3, check = FALSE, memory = FALSE,
                      filter_gc = FALSE)
saveRDS(list(first = first, cpu = cpu, median = as.numeric(timing$median), peak = peak,
             rows = rows, check = check), "@OUT@")
'

run_peer <- function(peer) {
  script <- tempfile(fileext = ".R")
  out <- tempfile(fileext = ".rds")
  code <- child_template
  code <- sub("@PEER@", peer, code, fixed = TRUE)
  code <- sub("@DOC@", doc_path, code, fixed = TRUE)
  code <- sub("@OUT@", out, code, fixed = TRUE)
  code <- sub("@WORK@", paste(deparse(peer_code[[peer]]), collapse = "\n"),
              code, fixed = TRUE)
  writeLines(code, script)
  status <- system2(file.path(R.home("bin"), "Rscript"), c("--vanilla", script))
  if (status != 0) stop("the ", peer, " run failed")
  readRDS(out)
}

cat(sprintf("document: %s (%.1f MB)\n", doc_path, file.size(doc_path) / 1e6))
results <- lapply(c(qelml = "qelml", xml2 = "xml2"), run_peer)
stopifnot(identical(results$qelml$rows, results$xml2$rows))
same <- all(mapply(function(a, b) identical(as.character(a), as.character(b)),
                   results$qelml$check, results$xml2$check))
if (!same) stop("the peers disagree on the data frame")

mb <- function(x) sprintf("%.0f MB", x / 1e6)
table <- data.frame(
  peer = names(results),
  records = vapply(results, `[[`, 0, "rows"),
  `first run` = sprintf("%.2f s", vapply(results, `[[`, 0, "first")),
  `its CPU time` = sprintf("%.2f s", vapply(results, `[[`, 0, "cpu")),
  `median of 3` = sprintf("%.2f s", vapply(results, `[[`, 0, "median")),
  `peak RSS growth` = vapply(results, function(r) mb(r$peak), ""),
  check.names = FALSE, row.names = NULL
)
print(table, right = FALSE)
cat(sprintf(paste0("\nxml2 / qelml: time %.1fx (median), CPU time %.1fx ",
                   "(first run), peak memory %.1fx\n"),
            results$xml2$median / results$qelml$median,
            results$xml2$cpu / results$qelml$cpu,
            results$xml2$peak / results$qelml$peak))
