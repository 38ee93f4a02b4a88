# The fixture documents of tests/files.  Found beside tests/testthat both in
# the source tree and in the copy of tests/ that R CMD check runs.
files_dir <- function() test_path("..", "files")

fixture_path <- function(name) file.path(files_dir(), name)

# The index of tests/files/README.md as a data frame (file, shows, outcome).
fixture_index <- function() {
  lines <- readLines(fixture_path("README.md"), encoding = "UTF-8")
  rows <- grep("^\\| [a-z0-9_]+\\.xml \\|", lines, value = TRUE)
  cells <- strsplit(sub("^\\| (.*) \\|$", "\\1", rows), " | ", fixed = TRUE)
  data.frame(
    file = vapply(cells, `[[`, "", 1),
    shows = vapply(cells, `[[`, "", 2),
    outcome = vapply(cells, `[[`, "", 3),
    stringsAsFactors = FALSE
  )
}
