# Turns the results of tools/bench.sh into bench/RESULTS.md.
#
#   Rscript bench/report.R RESULTS_DIR OUT.md
#
# RESULTS_DIR holds peers.tsv (bench_peers --summary), profile.md
# (bench_peers --profile), engine.txt (bench_tree's output), r_peers.md and
# r_peers.rds (bench/r_peers.R), r_read.md (bench/r_read.R), r_xpath.md
# (bench/r_xpath.R) and hostile.md (bench/hostile.R).

args <- commandArgs(trailingOnly = TRUE)
dir <- args[[1]]
out_path <- args[[2]]

read_lines <- function(name) readLines(file.path(dir, name), warn = FALSE)

# The summary bench_tree prints after its table.
engine_summary <- function() {
  lines <- read_lines("engine.txt")
  start <- grep("^Tree throughput", lines)
  if (length(start) == 0) return("(no summary)")
  lines[start[[1]]:length(lines)]
}

connections_section <- function(table) {
  c("## R: connection read speed against an older build",
    "",
    paste(
      "`bench/connections.R`: the 50 MB `data` document parsed through",
      "the connection parse routine from a file connection and a gzip",
      "connection, by this build (new) and the build in",
      "`QEL_BENCH_BASE_LIB` (old), each in fresh R processes, rounds",
      "interleaved; times are medians over the rounds of bench::mark",
      "medians of 3, and the best single parse."),
    "",
    table)
}

first_line <- function(cmd) {
  out <- tryCatch(suppressWarnings(system(cmd, intern = TRUE)),
                  error = function(e) character())
  if (length(out) == 0) "unknown" else out[[1]]
}

# --- the machine --------------------------------------------------------------
cpu <- sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"),
                                value = TRUE)[[1]])
machine <- sprintf(paste0(
  "%s, %d cores, Linux %s; %s; Expat %s, libxml2 %s, pugixml %s; %s, ",
  "xml2 %s, bench %s."),
  cpu, parallel::detectCores(), first_line("uname -r"),
  first_line("${CXX:-c++} --version"),
  first_line("pkg-config --modversion expat"),
  first_line("pkg-config --modversion libxml-2.0"),
  first_line("pkg-config --modversion pugixml"),
  R.version.string, utils::packageVersion("xml2"),
  utils::packageVersion("bench"))
load_note <- sprintf(paste0(
  "Load average (1, 5, 15 min) %s before the run and %s after it: other ",
  "jobs shared the machine, so CPU time, not wall time, is the basis of ",
  "the native figures."),
  Sys.getenv("QEL_LOAD_BEFORE", "?"), Sys.getenv("QEL_LOAD_AFTER", "?"))

# --- native figures -------------------------------------------------------------
peers <- read.delim(file.path(dir, "peers.tsv"), stringsAsFactors = FALSE)
parts <- do.call(rbind, strsplit(peers$name, "/", fixed = TRUE))
peers$op <- parts[, 1]
peers$lib <- parts[, 2]
peers$doc <- parts[, 3]
# "max": the best repetition (the primary figure on a shared machine);
# "median": the middle one.
rate <- function(op, lib, doc, kind = "max") {
  v <- peers$bytes_per_second[peers$op == op & peers$lib == lib &
                                peers$doc == doc & peers$kind == kind]
  if (length(v) == 1) v / 1e6 else NA_real_
}
held <- function(lib, doc) {
  v <- peers$doc_B_per_in_B[peers$op == "tree" & peers$lib == lib &
                              peers$doc == doc & peers$kind == "median"]
  if (length(v) == 1) v else NA_real_
}
docs <- intersect(c("data", "text", "attrs", "small-set"), unique(peers$doc))
large <- setdiff(docs, "small-set")
mbs <- function(x) if (is.na(x)) "failed" else sprintf("%.0f", x)
ratio <- function(x) if (is.na(x)) "-" else sprintf("%.2f", x)
# The ratio of the best repetitions, and of the medians in parentheses.
ratios <- function(op1, lib1, op2, lib2, d) {
  sprintf("%s (%s)", ratio(rate(op1, lib1, d) / rate(op2, lib2, d)),
          ratio(rate(op1, lib1, d, "median") / rate(op2, lib2, d, "median")))
}

parse_rows <- vapply(docs, function(d) {
  expat <- rate("events", "expat", d)
  ev <- rate("events", "qelml", d)
  tree <- rate("tree", "qelml", d)
  sprintf("| %s | %s | %s | %s | %s | %s | %s | %s |", d, mbs(expat),
          mbs(ev), mbs(tree), mbs(rate("tree", "libxml2", d)),
          mbs(rate("tree", "pugixml", d)),
          ratios("events", "qelml", "events", "expat", d),
          ratios("tree", "qelml", "events", "expat", d))
}, "")
ser_rows <- vapply(docs, function(d) {
  q <- rate("serialize", "qelml", d)
  x <- rate("serialize", "libxml2", d)
  sprintf("| %s | %s | %s | %s | %s |", d, mbs(q), mbs(x),
          mbs(rate("serialize", "pugixml", d)),
          ratios("serialize", "qelml", "serialize", "libxml2", d))
}, "")
mem_rows <- vapply(docs, function(d) {
  sprintf("| %s | %.2f | %.2f | %.2f |", d, held("qelml", d),
          held("libxml2", d), held("pugixml", d))
}, "")

# --- targets ------------------------------------------------------------------
r <- readRDS(file.path(dir, "r_peers.rds"))
# The paired timing (bench_peers --pairs): per document the median of the
# pairs' ratios and the best pair.
pairs_lines <- if (file.exists(file.path(dir, "pairs.md"))) read_lines("pairs.md") else character()
pair_rows <- grep("^\\| [a-z-]+ \\| [0-9]", pairs_lines, value = TRUE)
pair_cell <- function(row, k) trimws(strsplit(row, "|", fixed = TRUE)[[1]][k + 1])
pair_docs <- vapply(pair_rows, pair_cell, "", k = 1, USE.NAMES = FALSE)
pair_med <- as.numeric(vapply(pair_rows, pair_cell, "", k = 5, USE.NAMES = FALSE))
pair_best <- as.numeric(vapply(pair_rows, pair_cell, "", k = 6, USE.NAMES = FALSE))
tree_ratio <- vapply(docs, function(d) {
  rate("tree", "qelml", d) / rate("events", "expat", d)
}, 0)
tree_ratio_med <- vapply(docs, function(d) {
  rate("tree", "qelml", d, "median") / rate("events", "expat", d, "median")
}, 0)
ser_ratio <- vapply(docs, function(d) {
  rate("serialize", "qelml", d) / rate("serialize", "libxml2", d)
}, 0)
ser_ratio_med <- vapply(docs, function(d) {
  rate("serialize", "qelml", d, "median") /
    rate("serialize", "libxml2", d, "median")
}, 0)
r_time <- r$xml2$times[["workflow"]] / r$qelml$times[["workflow"]]
r_mem <- r$qelml$peak / r$xml2$peak
met <- function(ok) if (isTRUE(all(ok))) "met" else "**not met**"
target_rows <- c(
  if (length(pair_rows))
    sprintf("| tree build >= 0.80 of Expat's throughput (64 KiB pieces) on each document and the small set, timed in pairs | %s | %s |",
            paste(sprintf("%s %.2f (%.2f)", pair_docs, pair_best, pair_med),
                  collapse = ", "),
            met(c(pair_best, pair_med) >= 0.8)),
  sprintf("| the same, from the separate interleaved repetitions | %s | %s |",
          paste(sprintf("%s %.2f (%.2f)", docs, tree_ratio, tree_ratio_med),
                collapse = ", "),
          met(c(tree_ratio, tree_ratio_med) >= 0.8)),
  sprintf("| document memory <= 1.5 bytes per input byte (data) | %.2f | %s |",
          held("qelml", "data"), met(held("qelml", "data") <= 1.5)),
  sprintf("| serialization faster than libxml2's | %s | %s |",
          paste(sprintf("%s %.2fx (%.2fx)", docs, ser_ratio, ser_ratio_med),
                collapse = ", "),
          met(c(ser_ratio, ser_ratio_med) > 1)),
  sprintf("| R: read + records to data frame >= 3x faster than xml2 | %.1fx | %s |",
          r_time, met(r_time >= 3)),
  sprintf("| R: ... at <= half of xml2's peak memory | %.2f of xml2's | %s |",
          r_mem, met(r_mem <= 0.5))
)

# --- the report ------------------------------------------------------------------
size_of <- function(d) {
  f <- file.path(dirname(dir), "bench-data", paste0(d, ".xml"))
  if (file.exists(f)) sprintf("%.0f MB", file.size(f) / 1e6) else "?"
}
lines <- c(
  "# Benchmark results",
  "",
  sprintf("Written by `bash tools/bench.sh` on %s (the run took %s s, %s repetitions).",
          format(Sys.time(), "%Y-%m-%d %H:%M UTC", tz = "UTC"),
          Sys.getenv("QEL_BENCH_SECONDS", "?"), Sys.getenv("QEL_BENCH_REPS", "3")),
  "",
  paste0("Machine: ", machine),
  "",
  load_note,
  "",
  "## Targets",
  "",
  paste(
    "Native ratios: best repetition, median in parentheses; a target is",
    "met when both meet it."),
  "",
  "| target | measured | |",
  "|---|---|---|",
  target_rows,
  "",
  "## Native: qelml beside Expat, libxml2 and pugixml",
  "",
  paste(
    "One process (`bench/bench_peers.cpp`, Google Benchmark), the same bytes",
    "for every library, repetitions interleaved at random. Throughput is",
    "the best repetition (the one least disturbed by other work on the",
    "machine); ratios give the best repetitions' ratio and, in",
    "parentheses, the medians'. MB/s are 10^6 input bytes per second of",
    "CPU time.",
    "Documents (`bench/gen_docs.h`): `data` many small records,",
    "`text` long paragraphs, `attrs` empty elements with 12 to 14",
    sprintf("attributes in two namespaces, each %s;", size_of("data")),
    "`small-set` 5,000 feed entries of 0.3 to 4 kB, parsed one after",
    "the other."),
  "",
  "### Parsing, MB/s",
  "",
  paste(
    "Expat and `qel_parser` with six empty handlers and the same Expat",
    "settings (namespace processing, form-feed separator, prefixes",
    "reported), both handing Expat the input in 64 KiB pieces (its faster way:",
    "given 50 MB at once it copies them into a buffer grown to hold them);",
    "`qel_tree_parse`; libxml2 `xmlReadMemory` (NONET);",
    "pugixml `load_buffer` (default flags plus whitespace-only text, so",
    "that every tree holds the same nodes; pugixml does no namespace",
    "processing)."),
  "",
  "| document | Expat | qelml events | qelml tree | libxml2 | pugixml | events / Expat | tree / Expat |",
  "|---|---:|---:|---:|---:|---:|---:|---:|",
  parse_rows,
  "",
  "### Tree build against Expat, in pairs",
  "",
  paste(
    "`bench_peers --pairs=N`: each repetition times Expat (empty handlers,",
    "64 KiB pieces) and `qel_tree_parse` back to back on the same corpus,",
    "in alternating order, after one pair not counted (so that the",
    "engine's memory is as a session's is after its first document). On a",
    "shared machine whose speed drifts, the ratio within a pair is steadier",
    "than a ratio of separate repetitions. MB/s of CPU time."),
  "",
  if (length(pairs_lines)) pairs_lines else "(not run)",
  "",
  "### Serialization, MB/s of input size",
  "",
  paste(
    "The whole document written to memory: `qel_serialize` of node 0,",
    "libxml2 `xmlDocDumpMemory`, pugixml `save` (raw format, no",
    "declaration) into a growing string."),
  "",
  "| document | qelml | libxml2 | pugixml | qelml / libxml2 |",
  "|---|---:|---:|---:|---:|",
  ser_rows,
  "",
  "### Memory held by the parsed document, bytes per input byte",
  "",
  paste(
    "qelml: the table capacity charged against `max_memory`",
    "(`qel_document_bytes`). libxml2 and pugixml: the heap they hold after",
    "the parse, counted through their allocator hooks (pugixml's includes",
    "its copy of the input, which its strings point into)."),
  "",
  "| document | qelml | libxml2 | pugixml |",
  "|---|---:|---:|---:|",
  mem_rows,
  "",
  "### Where qelml's document bytes go",
  "",
  paste(
    "Per array: bytes in use against bytes charged. Node records are 40",
    "bytes and every table doubles when full, so just past a doubling",
    "almost half of a table is unused capacity."),
  "",
  read_lines("profile.md"),
  "",
  "### The engine's own choices",
  "",
  paste(
    "`bench_tree`, one repetition: Expat with empty handlers given the input",
    "in one call, fed as the engine feeds it, and with the engine's",
    "allocator; the tree with huge pages on and off; MB/s of CPU time."),
  "",
  "```",
  engine_summary(),
  "```",
  "",
  "## R: qelml against xml2",
  "",
  paste(
    "`bench/r_peers.R`: each peer in a fresh R process; times are wall-clock",
    "medians of 3 (bench::mark); peak RSS growth is VmHWM after one run of",
    "the workflow minus the resident memory before it. Steps after `read`",
    "work on a document read beforehand. `workflow` is read + select +",
    "records."),
  "",
  read_lines("r_peers.md"),
  "",
  "## R: qel_read() against the engine's own build",
  "",
  paste(
    "`bench/r_read.R`: the 50 MB `data.xml` read by `qel_read()` from its",
    "path and from a raw vector, beside the engine's tree build of the same",
    "bytes in 64 KiB feeds (`bench/tree_file`, the second build of its",
    "process) and xml2's `read_xml()`; repetitions interleaved, CPU time."),
  "",
  if (file.exists(file.path(dir, "r_read.md"))) read_lines("r_read.md")
  else "(not run)",
  "",
  "## R: XPath against xml2",
  "",
  paste(
    "`bench/r_xpath.R`: qelml's `qel_xpath()` / `qel_xpath_num()` and",
    "xml2's `xml_find_all()` / `xml_find_num()` (with its `d1:` prefix for",
    "the default namespace) on `xpath.xml`, in one process, the two",
    "interleaved round by round; the results are checked to be the same",
    "before timing."),
  "",
  if (file.exists(file.path(dir, "r_xpath.md"))) read_lines("r_xpath.md")
  else "(not run)",
  "",
  "## Hostile input",
  "",
  paste(
    "`bench/hostile.R`: each input in a fresh R process, parsed through the",
    "parse routine with the default limits (or the one named); time is the",
    "wall-clock median of 5 parses, peak RSS growth is over the process",
    "holding the input."),
  "",
  read_lines("hostile.md")
)
# Written only when tools/bench.sh was given an older build to compare.
if (file.exists(file.path(dir, "connections.md"))) {
  lines <- c(lines, "", connections_section(read_lines("connections.md")))
}
writeLines(lines, out_path)
cat(readLines(out_path), sep = "\n")
