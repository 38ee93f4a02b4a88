# A small dump shaped like bench/gen_bib.py's: articles with 0-3 authors
# each with 0-2 affiliations, 0-3 keywords, titles with mixed content.
bib_articles <- function(n, seed = 1) {
  withr::with_seed(seed, vapply(seq_len(n), function(i) {
    w <- c("gene", "cell", "risk", "model", "trial", "dose")
    words <- function(k) paste(sample(w, k, TRUE), collapse = " ")
    authors <- vapply(seq_len(sample(0:3, 1)), function(a) {
      affs <- vapply(seq_len(sample(0:2, 1)), function(f) {
        sprintf("<affiliation ref='O%d'>%s</affiliation>", sample(1:9, 1), words(2))
      }, "")
      sprintf("<author id='P%d.%d'><name>%s</name>%s</author>", i, a, words(1),
              paste(affs, collapse = ""))
    }, "")
    kw <- vapply(seq_len(sample(0:3, 1)), function(k) {
      sprintf("<keyword>%s</keyword>", words(1))
    }, "")
    sprintf(paste0("<article id='A%d' year='%d'><title>%s%s</title>",
                   "<journal><name>%s</name><issn type='print'>%d</issn></journal>",
                   "<authors>%s</authors><keywords>%s</keywords></article>"),
            i, sample(1950:2025, 1), words(3), if (i %% 3 == 0) " <i>x</i> y" else "",
            words(2), sample(1000:9999, 1), paste(authors, collapse = ""),
            paste(kw, collapse = ""))
  }, ""))
}

# The dump as one file and cut into `parts` files, in a fresh folder.
bib_files <- function(n = 40, parts = 4, envir = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = envir)
  dir.create(dir)
  a <- bib_articles(n)
  write <- function(x, path) writeLines(c("<articles>", x, "</articles>"), path)
  whole <- file.path(dir, "whole.xml")
  write(a, whole)
  cut <- split(a, ceiling(seq_along(a) / (n / parts)))
  paths <- file.path(dir, sprintf("part%d.xml", seq_len(parts)))
  for (k in seq_len(parts)) write(cut[[k]], paths[[k]])
  list(dir = dir, whole = whole, paths = paths)
}

# An explicit layout of the dump, so that the tests do not depend on the
# names automatic tables choose.
bib_layout <- function() {
  qel_table("article", c(id = "@id", year = "@year", title = "title",
                         kw = "keywords/keyword"),
    children = list(author = qel_table("authors/author", c(aid = "@id", name = "name"),
      children = list(aff = qel_table("affiliation", c(ref = "@ref", aff = "."))))),
    types = c(year = "integer"), multiple = "kw")
}

# Tables without the file column and the attributes of a run over files.
strip_files <- function(tabs, file_col = "file") {
  tabs$records[[file_col]] <- NULL
  attr(tabs, "failures") <- NULL
  tabs
}
