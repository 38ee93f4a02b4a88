# qel_tables(db = ): the tables in a database, one transaction per file.

local_bib_db <- function(envir = parent.frame()) {
  skip_if_not_installed("DBI")
  skip_if_not_installed("RSQLite")
  path <- withr::local_tempfile(fileext = ".sqlite", .local_envir = envir)
  con <- DBI::dbConnect(RSQLite::SQLite(), path)
  withr::defer(DBI::dbDisconnect(con), envir = envir)
  con
}

db_count <- function(con, table) {
  DBI::dbGetQuery(con, paste("SELECT COUNT(*) AS n FROM",
                             DBI::dbQuoteIdentifier(con, table)))$n
}

test_that("the tables in the database are those of qel_tables(), linked", {
  bib <- bib_files()
  con <- local_bib_db()
  lay <- bib_layout()
  want <- qel_tables(bib$paths, "article", lay, key = "id")
  got <- qel_tables(bib$paths, "article", lay, key = "id", db = con)
  expect_identical(got$status, rep("loaded", 4))
  tables <- c("records", "author", "aff", "records.kw")
  expect_setequal(DBI::dbListTables(con), c(tables, "qel_files"))
  for (t in names(want)) expect_equal(db_count(con, t), nrow(want[[t]]), label = t)
  expect_equal(db_count(con, "records.kw"), length(unlist(want$records$kw)))
  # every .parent is a row of its parent table
  orphans <- function(child, parent) {
    DBI::dbGetQuery(con, sprintf(
      'SELECT COUNT(*) AS n FROM "%s" c LEFT JOIN "%s" p ON c.".parent" = p.".id" WHERE p.".id" IS NULL',
      child, parent))$n
  }
  expect_equal(orphans("author", "records"), 0)
  expect_equal(orphans("aff", "author"), 0)
  expect_equal(orphans("records.kw", "records"), 0)
  # columns typed by the layout; a join of authors and affiliations equals merge()
  recs <- DBI::dbReadTable(con, "records")
  expect_identical(recs$year, want$records$year)
  expect_identical(recs$id, want$records$id)
  joined <- DBI::dbGetQuery(con, paste(
    'SELECT a.".id" AS author, a.name, f.ref, f.aff FROM author a',
    'JOIN aff f ON f.".parent" = a.".id" ORDER BY f.".id"'))
  m <- merge(want$author, want$aff, by.x = ".id", by.y = ".parent")
  m <- m[order(m$.id.y), ]
  expect_identical(joined$author, m$.id)
  expect_identical(joined$aff, m$aff)
  expect_identical(joined$ref, m$ref)
  # the schema: primary key, references and an index on .parent
  schema <- DBI::dbGetQuery(con, "SELECT name, sql FROM sqlite_master")
  author_sql <- schema$sql[schema$name == "author"]
  expect_match(author_sql, '.\\.id. [A-Z]+ PRIMARY KEY')
  expect_match(author_sql, '.\\.parent. [A-Z]+ REFERENCES .records. \\(.\\.id.\\)')
  expect_true("author__.parent" %in% schema$name)
  # workers that parse while this process writes give the same rows
  con2 <- local_bib_db()
  backwards <- function(X, FUN, ...) rev(base::lapply(rev(X), FUN))
  qel_tables(bib$paths, "article", lay, key = "id", db = con2, lapply = backwards,
             batch = 1)
  # and so does a file appended a few records at a time
  con3 <- local_bib_db()
  qel_tables(bib$paths, "article", lay, key = "id", db = con3, chunk = 3)
  for (t in c(tables, "qel_files")) {
    expect_identical(DBI::dbReadTable(con2, t), DBI::dbReadTable(con, t), label = t)
    expect_identical(DBI::dbReadTable(con3, t), DBI::dbReadTable(con, t), label = t)
  }
  files <- DBI::dbReadTable(con, "qel_files")
  expect_identical(files$path, normalizePath(bib$paths, winslash = "/"))
  expect_identical(files$size, as.double(file.size(bib$paths)))
})

test_that("a value that does not fit its column rolls its file back", {
  bib <- bib_files()
  lay <- bib_layout()
  # the year of the second file's first article is not a number
  x <- readLines(bib$paths[[2]])
  x[[2]] <- sub("year='[0-9]+'", "year='soon'", x[[2]])
  writeLines(x, bib$paths[[2]])
  con <- local_bib_db()
  err <- expect_error(qel_tables(bib$paths, "article", lay, db = con),
                      class = "qel_error_type")
  expect_identical(err$file, bib$paths[[2]])
  # the first file stays, nothing of the second was written
  expect_equal(db_count(con, "records"), 10)
  expect_equal(DBI::dbReadTable(con, "qel_files")$path,
               normalizePath(bib$paths[[1]], winslash = "/"))
  for (mode in c("warn", "skip")) {
    con <- local_bib_db()
    warned <- list()
    got <- withCallingHandlers(
      qel_tables(bib$paths, "article", lay, db = con, on_error = mode),
      warning = function(w) {
        warned[[length(warned) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_length(warned, if (mode == "warn") 1L else 0L)
    expect_identical(got$status, c("loaded", "failed", "loaded", "loaded"))
    expect_identical(attr(got, "failures")$status, "qel_error_type")
    want <- qel_tables(bib$paths[-2], "article", lay)
    for (t in names(want)) expect_equal(db_count(con, t), nrow(want[[t]]), label = t)
    expect_identical(DBI::dbReadTable(con, "aff")$.id, want$aff$.id)
  }
  # a malformed file fails the same way
  writeLines("<articles><article id='x'>", bib$paths[[3]])
  con <- local_bib_db()
  got <- qel_tables(bib$paths, "article", lay, db = con, on_error = "skip")
  expect_identical(got$status, c("loaded", "failed", "failed", "loaded"))
  expect_equal(db_count(con, "records"), 20)
})

test_that("resume skips the files loaded and reloads those that changed", {
  bib <- bib_files()
  lay <- bib_layout()
  con <- local_bib_db()
  first <- qel_tables(bib$paths[1:2], "article", lay, db = con)
  expect_identical(first$status, rep("loaded", 2))
  again <- qel_tables(bib$paths, "article", lay, db = con, resume = TRUE)
  expect_identical(again$status, c("kept", "kept", "loaded", "loaded"))
  want <- qel_tables(bib$paths, "article", lay)
  for (t in names(want)) expect_equal(db_count(con, t), nrow(want[[t]]), label = t)
  expect_identical(DBI::dbReadTable(con, "author")$.id, want$author$.id)
  # a changed file is loaded again, its earlier rows replaced
  x <- readLines(bib$paths[[2]])
  writeLines(x[-2], bib$paths[[2]])
  changed <- qel_tables(bib$paths, "article", lay, db = con, resume = TRUE)
  expect_identical(changed$status, c("kept", "loaded", "kept", "kept"))
  expect_equal(db_count(con, "records"), 39)
  ids <- DBI::dbReadTable(con, "records")$id
  expect_false(anyDuplicated(ids) > 0)
  expect_false("A11" %in% ids)
  # every .parent still has its parent
  kids <- DBI::dbReadTable(con, "author")
  expect_true(all(kids$.parent %in% DBI::dbReadTable(con, "records")$.id))
})
