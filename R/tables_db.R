# qel_tables(db = ): the tables appended to a database through DBI, one
# transaction per file, with a table `qel_files` of the files loaded.  The
# workers (if any) parse and hand back the text of each file's tables; only
# this process talks to the database.

check_db <- function(db) {
  if (!requireNamespace("DBI", quietly = TRUE)) {
    abort_argument("db", "`db` needs the package DBI, which is not installed.")
  }
  if (!inherits(db, "DBIConnection") || !DBI::dbIsValid(db)) {
    abort_argument("db", sprintf(
      "`db` must be an open DBI connection, such as DBI::dbConnect(RSQLite::SQLite(), path); not %s.",
      describe_value(db)))
  }
}

# Files loaded per round of `lapply`: the caller holds one round's tables.
db_round <- 8L

tables_db <- function(paths, job, db, resume, on_error, lapply, batch, call) {
  types <- layout_types(job)
  job$flat <- untyped(job$flat)
  names <- db_tables(job)
  state <- db_state(db, job, names)
  stamps <- vapply(paths, input_stamp, "", USE.NAMES = FALSE)
  results <- vector("list", length(paths))
  status <- rep("loaded", length(paths))
  todo <- seq_along(paths)
  if (resume && length(state$loaded$path) > 0) {
    done <- match(normalizePath(paths, winslash = "/", mustWork = FALSE),
                  state$loaded$path)
    same <- !is.na(done) &
      state$loaded$stamp[done] == stamps &
      state$loaded$signature[done] == job$signature
    same[is.na(same)] <- FALSE
    status[same] <- "kept"
    results[same] <- list(list(kept = TRUE))
    todo <- which(!same)
  }
  unplaced <- 0
  load <- function(i, feed) {
    r <- tryCatch(withCallingHandlers(
      db_load_file(db, paths[[i]], stamps[[i]], feed, job, types, names,
                   state),
      qel_warning_unplaced = function(w) {
        unplaced <<- unplaced + w$count
        invokeRestart("muffleWarning")
      }), error = function(e) e)
    if (inherits(r, "error") && is.null(r$file)) r$file <- paths[[i]]
    r
  }
  if (identical(lapply, base::lapply)) {
    # Read here, each chunk appended as it comes: memory stays one chunk's.
    for (i in todo) {
      results[[i]] <- load(i, function(append) {
        stream_file_chunks(paths[[i]], job, append)
      })
      if (inherits(results[[i]], "error")) {
        status[[i]] <- "failed"
        if (on_error == "stop") break
      }
    }
  } else {
    # The workers parse a round of files; their tables are appended here.
    rounds <- split(todo, ceiling(seq_along(todo) / db_round))
    for (round in rounds) {
      got <- map_files(paths[round], NULL, tables_file_one, job,
                       check_tables_result, on_error, lapply, batch)
      for (k in seq_along(round)) {
        i <- round[[k]]
        r <- got[[k]]
        if (!inherits(r, "error")) {
          unplaced <- unplaced + r$unplaced
          r <- load(i, function(append) append(r$tables))
        }
        results[[i]] <- r
        if (inherits(r, "error")) status[[i]] <- "failed"
      }
      if (on_error == "stop" && any(status[round] == "failed")) break
    }
  }
  reached <- !vapply(results, is.null, NA)
  status[!reached] <- "not loaded"
  settled <- settle_files(paths[reached], results[reached], on_error)
  if (unplaced > 0) warn_unplaced(unplaced, call)
  counts <- vapply(names$db, function(t) {
    as.double(DBI::dbGetQuery(db, paste(
      "SELECT COUNT(*) AS n FROM", DBI::dbQuoteIdentifier(db, t)))$n)
  }, 0)
  structure(list(input = paths, status = status),
            class = "data.frame", row.names = .set_row_names(length(paths)),
            failures = settled$failures, rows = counts)
}

# The tables as the database holds them: those of the layout, and one per
# list column (`t.c`, with `.parent` and the values).
db_tables <- function(job) {
  listcols <- list()
  extra <- character()
  for (t in job$flat$tables) {
    for (col in t$columns[t$multiple]) {
      extra <- c(extra, paste0(t$name, ".", col))
      listcols[[length(listcols) + 1L]] <- c(t$name, col)
    }
  }
  list(db = c(job$tables, extra), listcols = listcols)
}

# The type of every column, as the layout gives it: "guess" where the
# first file loaded decides.
layout_types <- function(job) {
  tabs <- job$flat$tables
  out <- base::lapply(tabs, function(t) {
    ty <- t$types
    c(.id = "double", if (t$parent >= 0) c(.parent = "double"),
      if (t$parent >= 0 && length(job$key)) {
        stats::setNames(tabs[[1]]$types[job$key], job$key)
      }, ty)
  })
  names(out) <- vapply(tabs, `[[`, "", "name")
  if (job$auto) {
    out[[".unplaced"]] <- c(.record = "double", path = "character",
                            value = "character")
  }
  out
}

# What the database already holds: the files loaded (path, stamp,
# signature, ids), the column types, and the last id of every table.
db_state <- function(db, job, names) {
  q <- function(x) as.character(DBI::dbQuoteIdentifier(db, x))
  # An environment, so that what a failed file changed (the tables created,
  # the types decided) stays, while the last ids change only on commit.
  state <- new.env(parent = emptyenv())
  state$created <- DBI::dbExistsTable(db, "qel_files")
  state$loaded <- list(path = character())
  state$types <- NULL
  state$last <- stats::setNames(numeric(length(names$db)), names$db)
  if (!state$created) return(state)
  files <- DBI::dbGetQuery(db, paste("SELECT * FROM", q("qel_files")))
  state$loaded <- list(path = files$path,
                       stamp = sprintf("%.0f/%.6f", files$size, files$mtime),
                       signature = files$signature,
                       first_ids = files$first_ids, last_ids = files$last_ids)
  if (nrow(files) > 0) state$types <- decode_types(files$types[[nrow(files)]])
  for (t in names$db) {
    if (DBI::dbExistsTable(db, t)) {
      m <- DBI::dbGetQuery(db, paste("SELECT MAX(", q(".id"), ") AS m FROM",
                                     q(t)))$m
      state$last[[t]] <- if (is.null(m) || is.na(m)) 0 else as.double(m)
    }
  }
  state
}

encode_types <- function(types) {
  paste(unlist(base::lapply(names(types), function(t) {
    paste0(t, "\x1f", names(types[[t]]), "\x1f", types[[t]])
  })), collapse = "\x1e")
}

decode_types <- function(text) {
  if (is.na(text) || !nzchar(text)) return(NULL)
  parts <- strsplit(strsplit(text, "\x1e", fixed = TRUE)[[1]], "\x1f", fixed = TRUE)
  tab <- vapply(parts, `[[`, "", 1)
  out <- base::lapply(split(parts, factor(tab, unique(tab))), function(p) {
    stats::setNames(vapply(p, `[[`, "", 3), vapply(p, `[[`, "", 2))
  })
  out
}

# One file into the database in one transaction: its earlier rows (when it
# was loaded before and has changed) deleted, then each chunk of its tables
# that `feed(append)` hands over typed by the columns' types (a value that
# does not fit fails the file), ids continued from the rows already there,
# and appended; then its row in `qel_files`.  Anything that goes wrong
# rolls all of it back, the tables created for it included.
db_load_file <- function(db, path, stamp, feed, job, types, names, state) {
  q <- function(x) as.character(DBI::dbQuoteIdentifier(db, x))
  full <- normalizePath(path, winslash = "/", mustWork = FALSE)
  created <- state$created
  DBI::dbBegin(db)
  ok <- FALSE
  on.exit(if (!ok) {
    # A database may have ended the transaction itself on the failure.
    tryCatch(DBI::dbRollback(db), error = function(e) NULL)
    state$created <- created
  }, add = TRUE)
  at <- match(full, state$loaded$path)
  if (!is.na(at)) {
    first <- as.numeric(strsplit(state$loaded$first_ids[[at]], ",")[[1]])
    upto <- as.numeric(strsplit(state$loaded$last_ids[[at]], ",")[[1]])
    for (k in rev(seq_along(names$db))) {
      if (k > length(first)) next
      # Values interpolated by DBI, as every driver takes them (placeholders
      # differ between drivers).
      DBI::dbExecute(db, DBI::sqlInterpolate(db, paste(
        "DELETE FROM", q(names$db[[k]]), "WHERE", q(".id"), ">= ?first AND",
        q(".id"), "<= ?last"), first = first[[k]], last = upto[[k]]))
    }
    DBI::dbExecute(db, DBI::sqlInterpolate(db, paste(
      "DELETE FROM", q("qel_files"), "WHERE", q("path"), "= ?path"),
      path = full))
  }
  parent <- c(vapply(job$flat$tables, `[[`, 0L, "parent") + 1L,
              if (job$auto) NA_integer_)
  base <- state$last[names$db]
  rows <- stats::setNames(numeric(length(names$db)), names$db)
  append <- function(raw) {
    if (is.null(state$types)) state$types <- first_types(raw, types, job)
    parts <- db_typed(raw, state$types, job)
    if (!state$created) {
      db_create(db, parts, job, names)
      state$created <- TRUE
    }
    # Ids continue from the rows there: the engine's ids run over the
    # file, and a list column's table counts its own.
    for (i in seq_along(parts)) {
      t <- parts[[i]]
      t[[".id"]] <- t[[".id"]] + base[[i]]
      if (!is.na(parent[[i]]) && !is.null(t[[".parent"]])) {
        t[[".parent"]] <- t[[".parent"]] + base[[parent[[i]]]]
      }
      if (!is.null(t[[".record"]])) t[[".record"]] <- t[[".record"]] + base[[1]]
      parts[[i]] <- t
    }
    frames <- split_list_columns(parts, names$listcols)
    for (lc in names$listcols) {
      t <- paste0(lc[[1]], ".", lc[[2]])
      frames[[t]][[".id"]] <- frames[[t]][[".id"]] + base[[t]] + rows[[t]]
    }
    for (t in names$db) {
      n <- length(frames[[t]][[1]])
      if (n == 0) next
      DBI::dbAppendTable(db, t, structure(frames[[t]], class = "data.frame",
                                          row.names = .set_row_names(n)))
      rows[[t]] <<- rows[[t]] + n
    }
  }
  feed(append)
  lasts <- base + rows
  size_mtime <- as.numeric(strsplit(stamp, "/", fixed = TRUE)[[1]])
  number <- function(x) paste(format(x, scientific = FALSE, trim = TRUE),
                              collapse = ",")
  if (state$created) {
    DBI::dbAppendTable(db, "qel_files", data.frame(
      path = full, size = size_mtime[[1]], mtime = size_mtime[[2]],
      signature = job$signature, tables = paste(names$db, collapse = ","),
      first_ids = number(base + 1), last_ids = number(lasts),
      types = encode_types(state$types), stringsAsFactors = FALSE))
  }
  DBI::dbCommit(db)
  ok <- TRUE
  state$last[names$db] <- lasts
  if (!is.na(at)) state$loaded$path[[at]] <- NA_character_
  list(loaded = TRUE)
}

# A file read here, its tables handed to `append` a chunk at a time (the
# ids of each chunk run over the file).
stream_file_chunks <- function(path, job, append) {
  input <- piece_reader(path, job$opts)
  on.exit(input$close(), add = TRUE)
  run <- list(record = job$record, ns = job$ns, opts = input$opts,
              chunk = job$chunk, call = NULL, progress = FALSE,
              label = "qel_tables",
              callback = function(tabs) append(base::lapply(tabs, unclass)))
  run_tables(run, job$flat, job$auto, function(feed) feed(input),
             held = FALSE, size = input$size)
  invisible()
}

# The column types of the first file loaded: those the layout gives, and
# for guessed columns the type their values read as (character when the
# file has none).
first_types <- function(raw, types, job) {
  for (t in names(types)) {
    ty <- types[[t]]
    for (col in names(ty)[ty == "guess"]) {
      x <- raw[[t]][[col]]
      values <- if (is.list(x)) unlist(x, use.names = FALSE) else x
      values <- values[!is.na(values)]
      ty[[col]] <- if (length(values) == 0) "character" else
        .Call(C_qel_guess_type, values)
    }
    types[[t]] <- ty
  }
  # Key columns take their record column's type.
  for (t in setdiff(names(types), c("records", ".unplaced"))) {
    types[[t]][job$key] <- types$records[job$key]
  }
  types
}

# A file's text tables read as the columns' types; a value that does not
# read as its column's type is an error naming it.
db_typed <- function(raw, types, job) {
  for (t in names(raw)) {
    ty <- types[[t]]
    for (col in names(raw[[t]])) {
      type <- ty[[col]]
      if (is.null(type) || type == "character") next
      x <- raw[[t]][[col]]
      many <- is.list(x)
      values <- if (many) unlist(x, use.names = FALSE) %||% character() else x
      if (is.numeric(values)) next
      res <- .Call(C_qel_convert_column, values, type)
      bad <- res[[2]]
      if (length(bad) > 0) {
        qel_abort(sprintf(
          "Table `%s`, column `%s`: the value \"%s\" does not read as %s, the column's type in the database.",
          t, col, cut_value(values[[bad[[1]]]]), type),
          c("qel_error_type", "qel_error_db"), table = t, field = col,
          value = values[[bad[[1]]]])
      }
      value <- res[[1]]
      if (type == "date") class(value) <- "Date"
      if (type == "datetime") {
        value <- structure(value, class = c("POSIXct", "POSIXt"), tzone = "UTC")
      }
      raw[[t]][[col]] <- if (many) regroup(value, x) else value
    }
  }
  raw
}

# A list column `c` of table `t` as the table `t.c`: one row per value,
# with an `.id` of its own (from 1) and `.parent`, the row's `.id`.
split_list_columns <- function(tabs, listcols) {
  for (lc in listcols) {
    x <- tabs[[lc[[1]]]][[lc[[2]]]]
    tabs[[lc[[1]]]][[lc[[2]]]] <- NULL
    values <- unlist(x, use.names = FALSE)
    if (is.null(values)) values <- character()
    child <- list(as.double(seq_along(values)),
                  rep(tabs[[lc[[1]]]][[".id"]], lengths(x)), values)
    names(child) <- c(".id", ".parent", lc[[2]])
    tabs[[paste0(lc[[1]], ".", lc[[2]])]] <- child
  }
  tabs
}

# Creates every table (inside the first file's transaction, so that a
# first file that fails leaves no tables): columns typed as the first file's, `.id` the
# primary key, `.parent` (and `.record`) an indexed reference to the parent
# table; and `qel_files`.
db_create <- function(db, typed, job, names) {
  q <- function(x) as.character(DBI::dbQuoteIdentifier(db, x))
  frames <- split_list_columns(typed, names$listcols)
  parent_of <- stats::setNames(
    c(vapply(job$flat$tables, function(t) {
      if (t$parent < 0) NA_character_ else job$flat$tables[[t$parent + 1L]]$name
    }, ""), if (job$auto) "records",
    vapply(names$listcols, `[[`, "", 1)),
    names$db)
  for (t in names$db) {
    cols <- frames[[t]]
    link <- intersect(c(".parent", ".record"), names(cols))
    defs <- vapply(names(cols), function(col) {
      x <- cols[[col]]
      type <- DBI::dbDataType(db, x[0])
      extra <- if (col == ".id") " PRIMARY KEY" else if (col %in% link) {
        paste0(" REFERENCES ", q(parent_of[[t]]), " (", q(".id"), ")")
      } else ""
      paste0(q(col), " ", type, extra)
    }, "")
    DBI::dbExecute(db, paste0("CREATE TABLE ", q(t), " (",
                              paste(defs, collapse = ", "), ")"))
    for (col in link) {
      DBI::dbExecute(db, paste0("CREATE INDEX ", q(paste0(t, "__", col)),
                                " ON ", q(t), " (", q(col), ")"))
    }
  }
  text <- DBI::dbDataType(db, character())
  num <- DBI::dbDataType(db, double())
  DBI::dbExecute(db, paste0(
    "CREATE TABLE ", q("qel_files"), " (", q("path"), " ", text,
    " PRIMARY KEY, ", q("size"), " ", num, ", ", q("mtime"), " ", num, ", ",
    paste0(q(c("signature", "tables", "first_ids", "last_ids", "types")), " ",
           text, collapse = ", "), ")"))
}
