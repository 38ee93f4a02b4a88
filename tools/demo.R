# qelml at work: an Atom feed read, printed and turned into a data frame,
# and hostile documents refused. Run by tools/demo.sh once the package is
# installed; also runs on its own: Rscript tools/demo.R
suppressPackageStartupMessages(library(qelml))
options(width = 110)

step <- function(title) cat("\n==>", title, "\n\n")
show <- function(expr) {
  code <- deparse(substitute(expr), width.cutoff = 70)
  cat(paste0("> ", code, collapse = "\n"), "\n", sep = "")
  print(expr)
  invisible()
}
refused <- function(expr) {
  code <- deparse(substitute(expr), width.cutoff = 70)
  cat(paste0("> ", code, collapse = "\n"), "\n", sep = "")
  tryCatch({
    expr
    cat("!! was not refused\n")
    quit(status = 1)
  }, qel_parse_error = function(e) {
    cat(sprintf("refused, class %s\n", paste(class(e)[1:2], collapse = " < ")))
    cat("Error:", conditionMessage(e), "\n")
  })
}

step("An Atom feed with a default namespace")
feed_path <- system.file("extdata", "atom.xml", package = "qelml")
feed <- qel_read(feed_path)
show(feed)

step("Entries are found by their local name; the namespace does not hide them")
entries <- qel_find(feed, "entry")
show(entries)
show(qel_ns(entries))

step("One row per entry")
show(qel_records(entries, c("title", "updated", url = "link/@href",
                            tag = "category/@term")))

step("A subtree written out keeps its ancestors' namespace declarations")
cat(qel_write(qel_find(feed, "thumbnail")), "\n")

step("Hostile documents are refused")
laughs <- system.file("extdata", "billion-laughs.xml", package = "qelml")
refused(qel_read(laughs))
refused(qel_read(laughs, allow_doctype = TRUE))
deep <- paste0(strrep("<a>", 100000), strrep("</a>", 100000))
refused(qel_read(deep))
refused(qel_read("<feed><entry></feed>"))

step("Or take the outcome instead of an error")
res <- qel_read_result(deep, max_depth = 1000)
show(res$error[c("name", "line", "column", "byte_offset")])
