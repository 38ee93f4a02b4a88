# qel_tables() over many files: one layout, ids over the whole run, the
# files mapped through any lapply(), and outputs written by the workers.
# The mapping, matching and failure handling are qel_stream_files()'s
# (map_files(), settle_files()); a file here is a run of run_tables().

# Everything qel_tables() was given, when it reads files: checks, the
# layout, then the tables in memory, in a folder (`out`) or in a database
# (`db`).
tables_files <- function(paths, record, fields, children, ns, key, types,
                         chunk, callback, dots, infer, timeout, file_col, on_error,
                         lapply, out, format, resume, batch, db, call) {
  if (!is.character(paths) || anyNA(paths)) {
    abort_argument("x", paste(
      "With several inputs, `out` or `db`, `x` must be a character vector",
      "of file paths."))
  }
  check_record(record)
  if (!is.null(callback)) {
    abort_argument("callback", paste(
      "`callback` takes the chunks of one input; with several files, write",
      "the tables with `out` or `db`."))
  }
  on_error <- check_on_error(on_error)
  if (!is.null(file_col) && (!is.character(file_col) || length(file_col) != 1 ||
                             is.na(file_col) || !nzchar(file_col) ||
                             startsWith(file_col, "."))) {
    abort_argument("file_col", paste(
      "`file_col` must be NULL or a single column name not starting with `.`."))
  }
  if (!is.function(lapply)) {
    abort_argument("lapply", "`lapply` must be a function like base::lapply().")
  }
  check_batch(batch)
  check_bool(resume, "resume")
  if (!is.null(out) && !is.null(db)) {
    abort_argument("db", "Give `out` or `db`, not both.")
  }
  if (resume && is.null(out) && is.null(db)) {
    abort_argument("resume", paste(
      "`resume = TRUE` keeps what was written earlier, so it needs `out` or",
      "`db`."))
  }
  format <- tryCatch(match.arg(format, c("rds", "csv.gz", "parquet")),
                     error = function(e) {
    abort_argument("format", "`format` must be \"rds\", \"csv.gz\" or \"parquet\".")
  })
  if (!is.null(out) && format == "parquet" &&
      !requireNamespace("nanoparquet", quietly = TRUE)) {
    abort_argument("format", paste(
      "`format = \"parquet\"` writes through the package nanoparquet, which",
      "is not installed."))
  }
  if (!is.null(db)) check_db(db)
  if (!is.null(key) && (!is.character(key) || anyNA(key))) {
    abort_argument("key", "`key` must be NULL or a character vector of record columns.")
  }
  if (!is.numeric(infer) || length(infer) != 1 || is.na(infer) ||
      infer < 1 || infer != floor(infer)) {
    abort_argument("infer", sprintf(
      "`infer` must be a positive whole number of records; not %s.",
      describe_value(infer)))
  }
  check_chunk(chunk)
  opts <- stream_options(dots)
  opts$timeout <- check_timeout(timeout)
  ns <- check_bindings(ns)

  auto <- is.null(fields) && length(children) == 0
  if (auto) {
    spec <- auto_types(infer_spec(sample_files(paths, record, ns, opts, infer,
                                               call), record, key), types)
    ns <- merge_bindings(ns, attr(spec, "ns"))
  } else {
    spec <- given_spec(record, fields, children, types)
  }
  flat <- flatten_spec(spec, key, ns, if (auto) NULL else types)
  if (!is.null(file_col) && file_col %in% flat$tables[[1]]$columns) {
    abort_argument("file_col", sprintf(
      "`file_col` (\"%s\") is also a column of `records`; choose another.",
      file_col))
  }
  job <- list(record = record, ns = ns, opts = opts, flat = flat, auto = auto,
              chunk = chunk, file_col = file_col, key = key, out = NULL,
              tables = c(vapply(flat$tables, `[[`, "", "name"),
                         if (auto) ".unplaced"))
  job$signature <- tables_signature(job, format)
  result <- if (!is.null(out)) {
    tables_out(paths, job, out, format, resume, on_error, lapply, batch)
  } else if (!is.null(db)) {
    tables_db(paths, job, db, resume, on_error, lapply, batch, call)
  } else {
    tables_memory(paths, job, on_error, lapply, batch, call)
  }
  if (auto) attr(result, "spec") <- spec
  result
}

# The layout given as `fields` (a qel_table, or fields with `children`).
given_spec <- function(record, fields, children, types) {
  if (inherits(fields, "qel_table")) {
    if (length(children) > 0) {
      abort_argument("children", "Give `children` inside the qel_table() passed as `fields`, not beside it.")
    }
    return(fields)
  }
  qel_table(record %||% ".", fields, children, types = record_types(types))
}

# What the tables of a file depend on besides the file.
tables_signature <- function(job, format) {
  opts <- job$opts[order(names(job$opts))]
  text_signature(c("tables 1", job$record, names(job$ns), unname(job$ns),
                   deparse(job$flat, control = "digits17"),
                   as.character(job$auto), job$file_col %||% "", format,
                   deparse(opts, control = "digits17")))
}

# The flat layout with every column left as text: workers hand back the
# text, and the caller types all files together, as for one input.
untyped <- function(flat) {
  flat$tables <- base::lapply(flat$tables, function(t) {
    t$types[] <- "character"
    t
  })
  flat
}

# --- The sample of automatic tables ------------------------------------------

# Surveys records from several files: the first files in turn, up to an
# equal share of `infer` each, then further files while the sample is short;
# the surveys are merged into one, as if the files were one input.
sample_files <- function(paths, record, ns, opts, infer, call) {
  share <- ceiling(infer / max(1, min(length(paths), 10)))
  surveys <- list()
  names <- character()
  total <- 0
  for (path in paths) {
    if (total >= infer) break
    input <- tryCatch(piece_reader(path, opts), error = function(e) NULL)
    # A file that cannot be opened fails when it is read.
    if (is.null(input)) next
    sampled <- tryCatch(
      sample_records(input, record, ns, input$opts, min(share, infer - total),
                     call, keep = FALSE),
      qel_error = function(e) NULL, finally = input$close())
    if (is.null(sampled)) next
    surveys[[length(surveys) + 1L]] <- sampled$survey
    total <- total + sampled$survey$records
    if (sampled$survey$records == 0) names <- union(names, sampled$names)
  }
  merged <- merge_surveys(surveys)
  if (merged$records == 0) warn_no_records(record, names, call)
  merged
}

# Surveys of several inputs as one: paths written alike (kind, namespace,
# prefix and local name under the same parent) are one path; counts add
# up, the largest repeats and the union of value types are kept, and paths
# keep the order in which they were first seen.
merge_surveys <- function(surveys) {
  cols <- c("parent", "kind", "prefix", "local", "uri", "count",
            "max_per_parent", "max_per_record", "with_text", "types", "example")
  out <- list(parent = integer(), kind = integer(), prefix = character(),
              local = character(), uri = character(), count = numeric(),
              max_per_parent = numeric(), max_per_record = numeric(),
              with_text = numeric(), types = integer(), example = character(),
              records = 0)
  keys <- character()
  for (s in surveys) {
    out$records <- out$records + s$records
    mine <- integer(length(s$kind))
    for (i in seq_along(s$kind)) {
      p <- s$parent[[i]]
      parent <- if (is.na(p)) NA_integer_ else mine[[p + 1L]]
      k <- paste(parent, s$kind[[i]], s$uri[[i]], s$prefix[[i]], s$local[[i]],
                 sep = "\x1f")
      at <- match(k, keys)
      if (is.na(at)) {
        keys <- c(keys, k)
        at <- length(keys)
        for (col in cols) out[[col]][at] <- s[[col]][[i]]
        out$parent[at] <- parent
      } else {
        for (col in c("count", "with_text")) {
          out[[col]][at] <- out[[col]][at] + s[[col]][[i]]
        }
        for (col in c("max_per_parent", "max_per_record")) {
          out[[col]][at] <- max(out[[col]][at], s[[col]][[i]])
        }
        if (!is.na(s$types[[i]])) {
          out$types[at] <- if (is.na(out$types[at])) s$types[[i]] else
            bitwOr(out$types[at], s$types[[i]])
        }
        if (is.na(out$example[at])) out$example[at] <- s$example[[i]]
      }
      mine[[i]] <- at - 1L
    }
  }
  out
}

# --- One file, on a worker ----------------------------------------------------

# The tables of one file as lists of columns with the file's own ids, and
# the number of unplaced values; with `out`, the record of its outputs.  An
# error condition when it failed.
tables_file_one <- function(path, output, job) {
  stamp <- if (!is.null(job$out)) input_stamp(path)
  if (!is.null(job$out) && job$resume) {
    kept <- tables_kept(output, job, stamp)
    if (!is.null(kept)) return(kept)
  }
  unplaced <- 0
  tabs <- tryCatch(withCallingHandlers(
    read_file_tables(path, job),
    qel_warning_unplaced = function(w) {
      unplaced <<- w$count
      invokeRestart("muffleWarning")
    }), error = function(e) e)
  if (inherits(tabs, "error")) {
    # The rows stay where they were read; only their number travels.
    if (inherits(tabs$tables, "qel_tables")) {
      tabs$records <- nrow(tabs$tables$records)
    }
    tabs$tables <- NULL
    if (!is.null(job$out)) unlink(table_outputs(output, job))
    return(tabs)
  }
  cols <- base::lapply(tabs, unclass)
  if (is.null(job$out)) return(list(tables = cols, unplaced = unplaced))
  tryCatch({
    rows <- write_file_tables(cols, path, output, job, stamp)
    list(output = output, rows = rows, status = "written", unplaced = unplaced)
  }, error = function(e) {
    unlink(table_outputs(output, job))
    qel_condition(sprintf("Cannot write %s: %s", excerpt(output),
                          conditionMessage(e)),
                  "qel_error_output", path = output, parent = e)
  })
}

# One file through the table reader, typed by `job$flat`.
read_file_tables <- function(path, job) {
  input <- piece_reader(path, job$opts)
  on.exit(input$close(), add = TRUE)
  run <- list(record = job$record, ns = job$ns, opts = input$opts,
              chunk = job$chunk, callback = NULL, call = NULL, progress = FALSE,
              label = "qel_tables")
  run_tables(run, job$flat, job$auto, function(feed) feed(input),
             held = FALSE, size = input$size)
}

# A worker's result as it should be: the tables of the layout, or the
# record of the file's outputs.
check_tables_result <- function(r, path, job) {
  if (inherits(r, "error")) return(r)
  ok <- if (is.null(job$out)) {
    is.list(r) && !is.object(r) && is.list(r$tables) &&
      identical(names(r$tables), job$tables) &&
      all(vapply(r$tables, function(t) is.list(t) && is.numeric(t[[1]]),
                 logical(1)))
  } else {
    is.list(r) && !is.object(r) && is.character(r$output) &&
      length(r$output) == 1 && is.numeric(r$rows) &&
      length(r$rows) == length(job$tables) &&
      isTRUE(r$status %in% c("written", "kept"))
  }
  if (ok) return(r)
  qel_condition(sprintf(
    "The worker's result for this file is %s, not %s.", describe_value(r),
    if (is.null(job$out)) "its tables" else "the record of its outputs"),
    "qel_error_worker", file = path)
}

# --- In memory ----------------------------------------------------------------

tables_memory <- function(paths, job, on_error, lapply, batch, call) {
  typed_flat <- job$flat
  job$flat <- untyped(job$flat)
  results <- map_files(paths, NULL, tables_file_one, job, check_tables_result,
                       on_error, lapply, batch)
  settled <- settle_files(paths, results, on_error)
  parts <- base::lapply(results[!settled$failed], `[[`, "tables")
  unplaced <- sum(vapply(results[!settled$failed],
                         function(r) as.numeric(r$unplaced), 0))
  raw <- bind_tables(c(list(empty_tables(job)), rekey(parts, job$flat)))
  if (unplaced > 0) warn_unplaced(unplaced, call)
  out <- as_tables(tables_typer(typed_flat, call)(raw))
  out$records <- with_file_col(out$records, paths[!settled$failed],
                               vapply(parts, function(p) length(p[[1]][[1]]), 0),
                               job$file_col)
  attr(out, "failures") <- settled$failures
  out
}

# Empty tables of the layout, as lists of text columns (list columns for
# `multiple`).
empty_tables <- function(job) {
  run <- list(record = job$record, ns = job$ns, opts = list(), chunk = 1L,
              callback = NULL, call = NULL, progress = FALSE,
              label = "qel_tables")
  input <- piece_reader("<qelml-none/>", list())
  on.exit(input$close(), add = TRUE)
  base::lapply(run_tables(run, untyped(job$flat), job$auto,
                          function(feed) feed(input), held = FALSE), unclass)
}

# Each file's tables with ids that continue those of the files before it:
# `.id` by its own table's rows so far, `.parent` by its parent table's,
# `.record` of `.unplaced` by the records'.
rekey <- function(parts, flat) {
  if (length(parts) == 0) return(parts)
  parent <- vapply(flat$tables, `[[`, 0L, "parent") + 1L
  table_names <- vapply(flat$tables, `[[`, "", "name")
  offset <- numeric(length(parts[[1]]))
  for (k in seq_along(parts)) {
    tabs <- parts[[k]]
    for (i in seq_along(tabs)) {
      t <- tabs[[i]]
      if (!is.null(t[[".id"]])) t[[".id"]] <- t[[".id"]] + offset[[i]]
      if (i <= length(parent) && !is.null(t[[".parent"]])) {
        t[[".parent"]] <- t[[".parent"]] + offset[[parent[[i]]]]
      } else if (i > length(parent) && !is.null(t[[".parent"]])) {
        # `.unplaced`: its `.parent` is a row of the table named in `.table`.
        t[[".parent"]] <- t[[".parent"]] +
          offset[match(t[[".table"]], table_names)]
      }
      if (!is.null(t[[".record"]])) t[[".record"]] <- t[[".record"]] + offset[[1]]
      tabs[[i]] <- t
    }
    offset <- offset + vapply(tabs, function(t) length(t[[1]]), 0)
    parts[[k]] <- tabs
  }
  parts
}

# The records table with the column naming each row's file, after `.id`.
with_file_col <- function(records, files, counts, file_col) {
  if (is.null(file_col)) return(records)
  cols <- unclass(records)
  cols <- c(cols[1], stats::setNames(list(rep(files, counts)), file_col),
            cols[-1])
  structure(cols, class = "data.frame",
            row.names = .set_row_names(length(cols[[1]])))
}

# --- Outputs written by the workers -----------------------------------------

# The folder of each table's outputs, a name safe on any file system;
# `.unplaced` is `_unplaced`, a list column `c` of table `t` (in CSV and
# Parquet outputs) is table `t.c` (see split_list_columns()).
table_folders <- function(tables) {
  folders <- gsub("[^A-Za-z0-9_.-]", "_", sub("^\\.", "_", tables))
  if (anyDuplicated(tolower(folders))) {
    clash <- tables[duplicated(tolower(folders))][[1]]
    abort_argument("fields", sprintf(
      "The table `%s` would share its output folder with another; rename one of them.",
      clash))
  }
  folders
}

# The tables an output folder holds: those of the layout, and in CSV and
# Parquet a table per list column.
output_tables <- function(job) {
  name <- job$tables
  listcols <- list()
  if (job$format != "rds") {
    for (t in job$flat$tables) {
      for (col in t$columns[t$multiple]) {
        name <- c(name, paste0(t$name, ".", col))
        listcols[[length(listcols) + 1L]] <- c(t$name, col)
      }
    }
  }
  list(name = name, folder = table_folders(name), listcols = listcols)
}

table_outputs <- function(output, job) {
  file.path(job$out, job$layout$folder, output)
}

tables_out <- function(paths, job, out, format, resume, on_error, lapply,
                       batch) {
  job$out <- files_out_dir(out)
  job$format <- format
  job$resume <- resume
  job$layout <- output_tables(job)
  for (f in job$layout$folder) {
    dir.create(file.path(job$out, f), showWarnings = FALSE)
  }
  outputs <- output_names(paths, format)
  results <- map_files(paths, outputs, tables_file_one, job,
                       check_tables_result, on_error, lapply, batch)
  settled <- settle_files(paths, results, on_error)
  failed <- settled$failed
  results[failed] <- list(list(output = NA_character_,
                               rows = rep(NA_real_, length(job$tables)),
                               status = "failed"))
  write_manifest(job, paths, outputs, failed)
  unplaced <- sum(vapply(results, function(r) as.numeric(r$unplaced %||% 0), 0))
  if (unplaced > 0) warn_unplaced(unplaced, NULL)
  rows <- matrix(as.double(unlist(base::lapply(results, `[[`, "rows"))),
                 ncol = length(job$tables), byrow = TRUE,
                 dimnames = list(NULL, job$tables))
  structure(list(
    input = paths,
    output = ifelse(failed, NA_character_, outputs),
    rows = rows,
    status = vapply(results, function(r) r$status, "")
  ), class = "data.frame", row.names = .set_row_names(length(paths)),
  failures = settled$failures)
}

# Writes a file's tables, each under its final name once complete; the
# rows of each table of the layout.
write_file_tables <- function(cols, path, output, job, stamp) {
  n <- length(cols$records[[1]])
  cols$records <- unclass(with_file_col(
    structure(cols$records, class = "data.frame",
              row.names = .set_row_names(n)), path, n, job$file_col))
  frames <- split_list_columns(cols, job$layout$listcols)
  files <- table_outputs(output, job)
  spec <- list(format = job$format, signature = job$signature)
  for (k in seq_along(job$layout$name)) {
    t <- frames[[job$layout$name[[k]]]]
    df <- structure(t, class = "data.frame",
                    row.names = .set_row_names(length(t[[1]])))
    write_output(df, files[[k]], spec, stamp)
  }
  vapply(cols, function(t) as.double(length(t[[1]])), 0)
}

# The record of a file's outputs when every one of them is complete and
# made the same way from the input as it is now; NULL otherwise.
tables_kept <- function(output, job, stamp) {
  files <- table_outputs(output, job)
  rows <- vapply(files, function(f) {
    tryCatch(as.double(output_kept(f, job$signature, stamp)),
             error = function(e) NA_real_)
  }, 0, USE.NAMES = FALSE)
  if (anyNA(rows)) return(NULL)
  list(output = output, rows = rows[seq_along(job$tables)], status = "kept")
}

# The folder's index, written by the caller when the run is over: the
# inputs in order, their outputs, and the layout they were made with.
manifest_name <- "qelml-tables.rds"

write_manifest <- function(job, paths, outputs, failed) {
  index <- list(version = 1L, inputs = paths, outputs = outputs,
                failed = failed, format = job$format, tables = job$tables,
                layout = job$layout, flat = job$flat, file_col = job$file_col,
                signature = job$signature)
  owner <- paste0(Sys.info()[["nodename"]], ".", Sys.getpid())
  tmp <- file.path(job$out, paste0(".", manifest_name, ".", owner, ".tmp"))
  on.exit(unlink(tmp), add = TRUE)
  saveRDS(index, tmp)
  if (!file.rename(tmp, file.path(job$out, manifest_name))) {
    stop("the index of the outputs cannot be renamed into place")
  }
}

#' Read a folder of table outputs back as one set of tables
#'
#' `qel_read_tables()` reads the folder that [qel_tables()] wrote with
#' `out` and binds the outputs of every input, in the order of the inputs,
#' into one `qel_tables` object, with ids continued from input to input as
#' if all inputs had been read in one run: the result equals what
#' `qel_tables()` gives in memory for the same inputs.
#'
#' Outputs in `"rds"` and `"parquet"` keep the column types each worker
#' gave them. Where a guessed column got different types in different
#' inputs, the types are reconciled: a column with no values in an input
#' takes the type it has elsewhere, integer and double become double, any
#' other mix becomes character. `"csv.gz"` outputs are read as text and
#' typed as one run, by the layout's types. Parquet and CSV files cannot
#' hold list columns (of `multiple`): such a column `c` of table `t` is in
#' the folder's table `t.c`, one row per value with `.parent`, the `.id` of
#' its row in `t`, and is put back into a list column here.
#'
#' @param dir The folder given as `out` to [qel_tables()].
#' @return A named list of data frames of class `qel_tables`, with the
#'   attribute `failures` of the run that wrote the folder.
#' @seealso [qel_tables()]
#' @export
#' @examples
#' dir <- tempfile()
#' dir.create(dir)
#' for (i in 1:3) {
#'   writeLines(sprintf("<set><article id='%d'><author>A%d</author>
#'     <author>B%d</author></article></set>", i, i, i),
#'     file.path(dir, sprintf("part%d.xml", i)))
#' }
#' files <- list.files(dir, full.names = TRUE)
#' layout <- qel_table("article", c(id = "@id"),
#'   children = list(author = qel_table("author", c(name = "."))))
#' written <- qel_tables(files, "article", layout, out = file.path(dir, "out"))
#' written[, c("output", "status")]
#' qel_read_tables(file.path(dir, "out"))$author
qel_read_tables <- function(dir) {
  if (!is.character(dir) || length(dir) != 1 || is.na(dir)) {
    abort_argument("dir", "`dir` must be the path of a folder.")
  }
  index_path <- file.path(dir, manifest_name)
  if (!file.exists(index_path)) {
    qel_abort(sprintf(paste(
      "%s holds no index of table outputs (%s); it was not written by",
      "qel_tables(out = ), or the run did not finish: run it again with",
      "`resume = TRUE`."), excerpt(dir), manifest_name), "qel_error_input")
  }
  index <- readRDS(index_path)
  if (index$format == "parquet" && !requireNamespace("nanoparquet", quietly = TRUE)) {
    qel_abort("Reading Parquet outputs needs the package nanoparquet.",
              "qel_error_input")
  }
  read_one <- function(file) {
    switch(index$format,
      rds = readRDS(file),
      parquet = as.data.frame(nanoparquet::read_parquet(file)),
      csv.gz = utils::read.csv(file, colClasses = "character",
                               check.names = FALSE, na.strings = "NA"))
  }
  ok <- which(!index$failed)
  layout <- index$layout
  files <- base::lapply(ok, function(i) {
    stats::setNames(base::lapply(seq_along(layout$name), function(k) {
      unclass(read_one(file.path(dir, layout$folder[[k]], index$outputs[[i]])))
    }), layout$name)
  })
  # List columns back from their tables.
  files <- base::lapply(files, function(tabs) {
    for (lc in layout$listcols) {
      child <- tabs[[paste0(lc[[1]], ".", lc[[2]])]]
      ids <- tabs[[lc[[1]]]][[".id"]]
      groups <- factor(match(as.double(child[[".parent"]]), as.double(ids)),
                       levels = seq_along(ids))
      tabs[[lc[[1]]]][[lc[[2]]]] <- unname(split(child[[lc[[2]]]], groups))
    }
    tabs[index$tables]
  })
  ids <- c(".id", ".parent", ".record")
  file_col <- index$file_col
  if (index$format == "csv.gz") {
    files <- base::lapply(files, function(tabs) {
      base::lapply(tabs, function(t) {
        for (col in intersect(names(t), ids)) t[[col]] <- as.double(t[[col]])
        t
      })
    })
  }
  counts <- vapply(files, function(f) length(f$records[[1]]), 0)
  # The file column is put back after the tables are bound.
  if (!is.null(file_col)) {
    files <- base::lapply(files, function(f) {
      f$records[[file_col]] <- NULL
      f
    })
  }
  parts <- rekey(files, index$flat)
  if (index$format == "csv.gz") {
    raw <- bind_tables(parts)
    tabs <- if (length(parts) == 0) NULL else tables_typer(index$flat, NULL)(raw)
  } else {
    tabs <- if (length(parts) == 0) NULL else bind_typed(parts)
  }
  if (is.null(tabs)) {
    qel_abort("No input of the run gave tables.", "qel_error_input")
  }
  out <- as_tables(tabs)
  out$records <- with_file_col(out$records, index$inputs[ok], counts, file_col)
  attr(out, "failures") <- NULL
  out
}

# Binds tables whose columns may have different types in different parts.
bind_typed <- function(parts) {
  first <- parts[[1]]
  out <- first
  for (i in seq_along(first)) {
    for (j in seq_along(first[[i]])) {
      cols <- base::lapply(parts, function(p) p[[i]][[j]])
      out[[i]][[j]] <- bind_column(cols, names(first[[i]])[[j]])
    }
  }
  out
}

bind_column <- function(cols, name) {
  if (is.list(cols[[1]])) {
    return(do.call(c, base::lapply(cols, function(x) if (is.list(x)) x else as.list(x))))
  }
  type <- vapply(cols, column_type_of, "")
  empty <- vapply(cols, function(x) all(is.na(x)), NA)
  kinds <- unique(type[!empty])
  if (length(kinds) == 0) kinds <- unique(type)
  to <- if (length(kinds) == 1) kinds else
    if (all(kinds %in% c("integer", "double"))) "double" else "character"
  cast <- function(x) {
    if (column_type_of(x) == to) return(x)
    if (all(is.na(x))) {
      template <- cols[[match(to, type)]]
      return(template[rep(NA_integer_, length(x))])
    }
    if (to == "double") return(as.double(x))
    if (inherits(x, "POSIXct")) return(format(x, "%Y-%m-%dT%H:%M:%SZ", tz = "UTC"))
    as.character(x)
  }
  if (length(kinds) > 1 && to == "character") {
    warning(structure(
      class = c("qel_warning_type", "qel_warning", "warning", "condition"),
      list(message = sprintf(
        "Column `%s` has the types %s in different outputs; it is read as character.",
        name, paste(kinds, collapse = ", ")), call = NULL, column = name,
        type = "character")))
  }
  x <- base::lapply(cols, cast)
  keep <- x[[1]]
  out <- unlist(x, use.names = FALSE)
  if (inherits(keep, "Date")) class(out) <- "Date"
  if (inherits(keep, "POSIXct")) {
    out <- structure(out, class = c("POSIXct", "POSIXt"), tzone = "UTC")
  }
  out %||% keep[0]
}

#' @section Many files:
#' `x` may be a character vector of file paths (more than one, or any
#' number with `out` or `db`). All files are read with one layout: the
#' given one, or one inferred from a sample that spans the files (an equal
#' share of `infer` records from each of the first ten files, then from
#' further files while the sample is short), as if the files were one input.
#' `.id` runs over the whole run, in the order of `x`, so the tables of the
#' parts of a cut file equal the tables of the whole file. The records
#' table has, after `.id`, a column `file_col` naming the file each record
#' came from. As in [qel_stream_files()], a file that fails is governed by
#' `on_error`, and the result's attribute `failures` lists the failures; a
#' failing file contributes no rows and takes no ids. The files are mapped
#' through `lapply` in tasks of up to `batch` small files (see "Workers" in
#' [qel_stream_files()]), so `future.apply::future_lapply()` reads them on
#' other processes or machines; the workers hand back text, and the columns
#' are typed here once over all files, as for one input. `callback` is for
#' one input only.
#'
#' @section Tables written by the workers:
#' With `out`, each worker writes the tables of each of its files into
#' `out`, one folder per table (`records`, the child tables, `_unplaced` for
#' `.unplaced`) and in it one file per input, named as
#' [qel_stream_files()] names its outputs, and the call returns a data
#' frame with a row per input: `input`, `output` (the outputs' file name),
#' `rows` (a matrix of rows per table) and `status` (`"written"`, `"kept"`
#' or `"failed"`), with the attribute `failures`. Each output is written
#' under a temporary name and renamed when complete, and records the input's
#' size and modification time and a signature of the layout and settings,
#' so that with `resume = TRUE` a file whose outputs are all complete and
#' made the same way from the input as it is now is not read again (a
#' deleted, cut or stale output makes its file be read and all its outputs
#' written again). In each output the ids are the file's own (from 1); the
#' index `qelml-tables.rds`, written when the run ends, lets
#' [qel_read_tables()] read the folder back as one run. Types are applied
#' per file on its worker (give explicit types where files must agree).
#' `format = "rds"` keeps every type and list column; `"csv.gz"` is text
#' (see [qel_stream_files()] on missing values), typed again by
#' [qel_read_tables()]; `"parquet"` writes through the package nanoparquet,
#' keeping the types. CSV and Parquet files cannot hold list columns (of
#' `multiple`): the list column `c` of table `t` is written as a table
#' `t.c` of its own, in a folder of that name, with `.id`, `.parent` (the
#' `.id` of its row in `t`) and one row per value `c`.
#'
#' @section Straight into a database:
#' With `db`, a DBI connection (any driver; the package DBI must be
#' installed), the tables are appended to tables of the same names in the
#' database, and the call returns a data frame with a row per input,
#' `input` and `status` (`"loaded"`, `"kept"` by `resume`, `"failed"` or
#' `"not loaded"` after a failure stopped the run), with the attributes
#' `failures` and `rows` (the rows of each table in the database). Only the
#' calling process writes: with `lapply = base::lapply` each file is read
#' here and each chunk of `chunk` records appended as it comes; with
#' another `lapply` the workers parse a round of files and hand back their
#' tables, which are appended here. The tables are created by the first file loaded, with
#' columns typed by the layout (a guessed column by the values of that
#' file, text when it has none), `.id` as primary key, and `.parent` (and
#' `.record` of `.unplaced`) indexed and declared as a reference to the
#' parent table's `.id`; a list column `c` of table `t` is a table `t.c`
#' as with `out`. Each file is loaded in one transaction, which also
#' records it in the table `qel_files`: its normalized `path`, `size`,
#' `mtime`, the layout's `signature`, and the first and last ids it took
#' in each table. So a file that fails, including one with a value that
#' does not read as its column's type (an error of class `qel_error_type`),
#' leaves nothing behind and obeys `on_error`. Ids continue from those
#' already in the database; with `resume = TRUE`, files recorded in
#' `qel_files` as they are now and with the same layout are not read again;
#' a file recorded otherwise has its earlier rows replaced.
#'
#' @param file_col With several files, `out` or `db`: the name of the
#'   records table's column naming each record's file, or `NULL` for none.
#' @param on_error With several files: what a failing file does, as in
#'   [qel_stream_files()]: `"stop"`, `"warn"` or `"skip"`.
#' @param lapply With several files: a function with the interface of
#'   [base::lapply()] that maps the reading over the files, as in
#'   [qel_stream_files()].
#' @param out `NULL`, or a directory into which the workers write each
#'   file's tables; see "Tables written by the workers".
#' @param format The format of `out`: `"rds"`, `"csv.gz"` or `"parquet"`
#'   (needs the package nanoparquet).
#' @param resume With `out` or `db`: keep what an earlier run wrote from
#'   the files as they are now, with the same layout and settings, rather
#'   than reading those files again?
#' @param batch With several files: most files under 1 MB given to a
#'   worker as one task.
#' @param db `NULL`, or a DBI connection to load the tables into; see
#'   "Straight into a database".
#' @rdname qel_tables
#' @name qel_tables
NULL
