# One large file read by qel_tables() with the six-table spec of
# bench/tables.R and a callback that only counts: time, and the growth of
# this process's peak resident memory over its resident memory before the
# run (the kernel's VmHWM and VmRSS).
#
#   Rscript bench/tables_memory.R BIG.xml [CHUNK]
args <- commandArgs(trailingOnly = TRUE)
big <- args[[1]]
chunk <- if (length(args) >= 2) as.integer(args[[2]]) else 10000L
library(qelml, lib.loc = Sys.getenv("QEL_RLIB", "build/rlib"))
spec <- qel_table("article",
  fields = c(id = "@id", year = "@year", title = "title",
             journal = "journal/name", issn = "journal/issn",
             abstract = "abstract"),
  children = list(
    author = qel_table("authors/author", c(author_id = "@id", name = "name"),
      children = list(
        affiliation = qel_table("affiliation",
                                c(ref = "@ref", affiliation = ".")))),
    subject = qel_table("subjects/subject",
                        c(major = "@major", descriptor = "descriptor"),
      children = list(qualifier = qel_table("qualifier", c(qualifier = ".")))),
    keyword = qel_table("keywords/keyword", c(keyword = "."))))
status_mb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"),
               value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}
# A first small run loads everything the big one uses.
invisible(qel_tables("<a><article id='1'/></a>", "article", spec, key = "id"))
gc()
before <- status_mb("VmRSS")
n <- 0
t <- system.time(qel_tables(big, "article", spec, key = "id", chunk = chunk,
                            callback = function(tabs) {
                              n <<- n + nrow(tabs$records)
                            }))
peak <- status_mb("VmHWM")
mb <- file.size(big) / 1e6
cat(sprintf(paste0(
  "%.0f MB with a callback (chunk %d): %.1f s elapsed, %.1f s CPU (%.1f MB ",
  "per CPU second), %s records; resident %.0f MB before, peak %.0f MB ",
  "(growth %.0f MB)\n"),
  mb, chunk, t[["elapsed"]], t[["user.self"]] + t[["sys.self"]],
  mb / (t[["user.self"]] + t[["sys.self"]]), format(n, big.mark = ","),
  before, peak, peak - before))
