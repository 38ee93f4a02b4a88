#' Stream records from many files into one data frame
#'
#' `qel_stream_files()` runs [qel_stream()] over each file and binds the
#' records into one data frame, with a column naming the file each row came
#' from. A file that fails (malformed, over a limit, unreadable) either
#' stops the whole call or, when asked, is reported and left out, so one bad
#' file in a folder of thousands costs one row of the failure table, not the
#' run. Files can be read in parallel through any `lapply()`-like function,
#' on this machine or on many; with `out`, each worker writes the rows it
#' read to a file of their own instead of sending them back.
#'
#' A file contributes all its records or none: the rows a failing file gave
#' before its fault are not kept (their number is in the failure table).
#' With `types` and no `out`, the columns are converted once over all files
#' together, so a guessed type is the same for every file.
#'
#' @section Workers:
#' The files go to `lapply` as tasks: files under 1 MB in batches of up to
#' `batch` files (one task per batch, so that a worker's start-up and the
#' trip there and back are paid once per batch), larger files one per task.
#' Every result names the file it belongs to and is matched to it by that
#' name, whatever order the results come back in. A file whose result is
#' missing, came back twice, or is not what the worker should have made
#' (a worker that was killed or failed, a mapper that returned `NULL` or
#' something else) has failed, with class `qel_error_worker`, and obeys
#' `on_error` like any other failure; an error of `lapply` itself fails
#' every file, with its message. The workers need qelml installed, and
#' must see the files (and `out`) under the same paths as the caller: on
#' several machines, give absolute paths on a shared file system or object
#' store mount.
#'
#' @section Output files:
#' With `out`, every file that was read is written to one output file in
#' `out` by the worker that read it, and the call returns a table of the
#' outputs rather than the rows. An output is named after its input's base
#' name and a short hash of its full path (`part001-1a2b3c4d.rds`), so that
#' inputs of the same name in different folders never share one. It holds
#' the rows `qel_stream_files()` would give for that file alone: the
#' `file_col` column, then the fields, with `types` applied to that file on
#' its own, so a guessed column can have different types in different
#' outputs; give explicit `types` for the columns that must agree across
#' files. `format = "rds"` writes the data frame for [readRDS()],
#' `"csv.gz"` a gzip-compressed CSV file with a header line.
#'
#' In a `"csv.gz"` output, as [utils::write.csv()] writes it, a missing value
#' is a bare `NA` and every string is quoted, so the string `"NA"` is the
#' quoted `"NA"`. [utils::read.csv()] and readr's current `read_csv()` read
#' both as missing. To read an output back exactly, keep the outputs in
#' `"rds"`, or read the CSV with readr's first edition, which keeps a
#' quoted `"NA"` as a string:
#' `readr::with_edition(1, readr::read_csv(output, na = "NA",
#' quoted_na = FALSE))` (with `col_types` to fix the column types).
#'
#' An output is written under a temporary name beside its final one and
#' renamed when complete, so a worker that fails or is killed never leaves
#' a partial output under the final name (it may leave a hidden temporary
#' file, whose name ends in `.tmp` or `.body`, which can be deleted). A
#' file that fails removes an earlier output of the same name. The gzip
#' header of each output (both formats are gzip files, which every reader
#' of them accepts) records its rows, its size, the size and modification
#' time its input had when it was read, and a signature of everything that
#' changes what a file yields: `record`, `fields`, `ns`, `types`, `file_col`
#' and the limits and switches in `...`. With `resume = TRUE`, an input
#' whose output is there, complete, made with the same signature and from
#' the input as it is now (same size and modification time) is not read
#' again (status `"kept"`); any other output is written again. So a run
#' that was interrupted or lost workers can be repeated to finish what is
#' missing, and a run with other settings or on changed inputs never keeps
#' stale rows.
#'
#' @param paths A character vector of file paths (compressed files are
#'   decompressed on the fly).
#' @inheritParams qel_stream
#' @param ... Limits and switches of [qel_read()] (`max_depth`, ...,
#'   `options`), passed to [qel_stream()] for each file. Any other name is
#'   refused, among them `callback`, `chunk` and `progress`.
#' @param types Column types, as for [qel_records()]: `NULL` (character),
#'   `"guess"` or a named vector of [column types][qel_types]. With `out`,
#'   applied to each file on its own.
#' @param file_col The name of the column holding each row's path, or `NULL`
#'   for none. It comes first.
#' @param on_error What a failing file does: `"stop"` raises its error
#'   (after the files before it, when `lapply` is [base::lapply()];
#'   after all files otherwise); `"warn"` warns (class `qel_warning_file`)
#'   and goes on; `"skip"` goes on silently.
#' @param lapply A function with the interface of [base::lapply()] that maps
#'   the reading over the tasks: [parallel::mclapply()],
#'   `future.apply::future_lapply()` (under any `future` plan, including a
#'   cluster of machines), a wrapper around [parallel::parLapply()] or
#'   `mirai`'s map. Workers must have qelml installed.
#' @param out `NULL` to return the rows, or a directory (created when
#'   missing) into which each file's rows are written; see "Output files".
#' @param format The format of the outputs: `"rds"` or `"csv.gz"`.
#' @param resume With `out`, keep the outputs that are complete and were
#'   made with the same `record`, `fields`, `ns`, `types`, `file_col` and
#'   limits and switches in `...`, from inputs that have not changed since
#'   (size and modification time), rather than reading their inputs again?
#' @param batch Most files under 1 MB given to a worker as one task.
#' @param timeout Seconds without a new byte before a file that is a stream
#'   (a FIFO) fails as stalled, as for [qel_stream()].
#' @return Without `out`, a data frame: the `file_col` column, then one
#'   column per field. With `out`, a data frame with one row per input:
#'   `input` (the path), `output` (the output's path, `NA` when the input
#'   failed), `rows`, and `status`: `"written"`, `"kept"` (by `resume`) or
#'   `"failed"`.
#'
#'   Either way its attribute `failures` is a data frame of the files that
#'   failed, with columns `file`, `status` (the status name, such as
#'   `"QEL_ERR_INVALID_XML"`, or the error's class when it was not a parse
#'   failure, such as `"qel_error_worker"` or `"qel_error_output"`), `line`,
#'   `column`, `message` and `records` (rows completed before the fault); it
#'   has no rows when none failed.
#' @seealso [qel_stream()] for one input, [qel_records()] for documents in
#'   memory.
#' @export
#' @examples
#' dir <- tempfile()
#' dir.create(dir)
#' for (i in 1:3) {
#'   writeLines(sprintf("<items><item id='%d-1'/><item id='%d-2'/></items>", i, i),
#'              file.path(dir, sprintf("part%d.xml", i)))
#' }
#' writeLines("<items><item id='bad'>", file.path(dir, "part4.xml"))
#' files <- list.files(dir, full.names = TRUE)
#' df <- qel_stream_files(files, "item", c(id = "@id"), on_error = "skip")
#' df
#' attr(df, "failures")[, c("file", "status", "line")]
#'
#' # Each file's rows written to a file of its own
#' written <- qel_stream_files(files, "item", c(id = "@id"), on_error = "skip",
#'                             out = file.path(dir, "out"))
#' written[, c("output", "rows", "status")]
#' readRDS(written$output[[1]])
qel_stream_files <- function(paths, record, fields, ns = NULL, ...,
                             types = NULL, file_col = "file",
                             on_error = c("stop", "warn", "skip"),
                             lapply = base::lapply, out = NULL,
                             format = c("rds", "csv.gz"), resume = FALSE,
                             batch = 32L,
                             timeout = getOption("timeout"), multiple = NULL) {
  if (!is.character(paths) || anyNA(paths)) {
    abort_argument("paths", "`paths` must be a character vector of file paths.")
  }
  on_error <- check_on_error(on_error)
  if (!is.null(file_col) && (!is.character(file_col) || length(file_col) != 1 ||
                             is.na(file_col) || !nzchar(file_col))) {
    abort_argument("file_col", "`file_col` must be NULL or a single column name.")
  }
  if (!is.function(lapply)) {
    abort_argument("lapply", "`lapply` must be a function like base::lapply().")
  }
  dots <- files_dots(list(...))
  columns <- stream_columns(fields)
  if (!is.null(file_col) && file_col %in% columns) {
    abort_argument("file_col", sprintf(
      "`file_col` (\"%s\") is also the name of a field; choose another.",
      file_col))
  }
  types <- resolve_types(types, columns)
  format <- tryCatch(match.arg(format), error = function(e) {
    abort_argument("format", "`format` must be \"rds\" or \"csv.gz\".")
  })
  check_bool(resume, "resume")
  if (resume && is.null(out)) {
    abort_argument("resume", paste(
      "`resume = TRUE` keeps outputs written earlier, so it needs `out`,",
      "the directory they are in."))
  }
  check_batch(batch)
  # Arguments are checked once here, on a document with no records, so that
  # a mistake in them is one error rather than a failure per file.
  timeout <- check_timeout(timeout)
  if (!is.null(multiple)) {
    check_multiple(multiple, columns)
    if (!is.null(out) && format == "csv.gz") {
      abort_argument("multiple", paste(
        "A CSV file cannot hold the list columns of `multiple`; write the",
        "outputs with `format = \"rds\"`."))
    }
  }
  do.call(qel_stream, c(list("<x/>", record, fields, ns = ns), dots,
                        list(progress = FALSE, multiple = multiple)))

  spec <- list(record = record, fields = fields, ns = ns, dots = dots,
               columns = columns, file_col = file_col, out = NULL,
               timeout = timeout, multiple = multiple)
  outputs <- NULL
  if (!is.null(out)) {
    out <- files_out_dir(out)
    outputs <- file.path(out, output_names(paths, format))
    spec$out <- out
    spec$format <- format
    spec$types <- types
    spec$resume <- resume
    spec$signature <- output_signature(record, fields, columns, ns, types,
                                       file_col, dots, multiple)
  }

  results <- map_files(paths, outputs, stream_file_one, spec, check_result,
                       on_error, lapply, batch)
  settled <- settle_files(paths, results, on_error)
  failed <- settled$failed
  failures <- settled$failures

  if (!is.null(out)) {
    written <- results
    written[failed] <- list(list(output = NA_character_, rows = NA_integer_,
                                 status = "failed"))
    return(structure(list(
      input = paths,
      output = vapply(written, function(w) w$output, ""),
      rows = vapply(written, function(w) as.integer(w$rows), 0L),
      status = vapply(written, function(w) w$status, "")
    ), class = "data.frame", row.names = .set_row_names(length(paths)),
    failures = failures))
  }

  frames <- results[!failed]
  counts <- vapply(frames, nrow, integer(1))
  rows <- unclass(bind_frames(c(list(empty_frame(columns, multiple)), frames),
                             columns))
  rows <- convert_columns(rows, types, call = sys.call())
  if (!is.null(file_col)) {
    rows <- c(stats::setNames(list(rep(paths[!failed], counts)), file_col), rows)
  }
  structure(rows, class = "data.frame", row.names = .set_row_names(sum(counts)),
            failures = failures)
}

# Maps `one(path, output, spec)` over the files and gives one result per
# file, an error condition for a file that failed.  With base::lapply() and
# on_error = "stop" the files are read one after another, up to the first
# failure; otherwise they go to `lapply` in tasks (see file_batches()) and
# what comes back is matched to them, each result checked by
# `check(result, path, spec)`.
map_files <- function(paths, outputs, one, spec, check, on_error, lapply,
                      batch) {
  if (identical(lapply, base::lapply) && on_error == "stop") {
    got <- vector("list", length(paths))
    for (i in seq_along(paths)) {
      got[i] <- list(one(paths[[i]], outputs[i], spec))
      if (inherits(got[[i]], "error")) break
    }
    return(got)
  }
  batches <- file_batches(paths, outputs, batch)
  mapped <- tryCatch(lapply(batches, files_worker(one, spec)),
                     error = function(e) e)
  match_results(mapped, batches, paths, spec, check)
}

# The failures among the results, as `on_error` wants them: the first
# raised, each warned about, or neither; then the failure table.
settle_files <- function(paths, results, on_error) {
  failed <- vapply(results, function(r) inherits(r, "error"), logical(1))
  if (on_error == "stop" && any(failed)) {
    first <- which(failed)[[1]]
    e <- results[[first]]
    e$file <- paths[[first]]
    e$message <- paste0("File ", excerpt(basename(paths[[first]])), ": ",
                        conditionMessage(e))
    stop(e)
  }
  failures <- failure_table(paths[failed], results[failed])
  if (on_error == "warn") {
    for (i in seq_len(nrow(failures))) {
      warning(structure(
        class = c("qel_warning_file", "qel_warning", "warning", "condition"),
        list(message = sprintf("Skipped %s: %s", excerpt(failures$file[[i]]),
                               failures$message[[i]]),
             call = NULL, file = failures$file[[i]])
      ))
    }
  }
  list(failed = failed, failures = failures)
}

check_on_error <- function(on_error) {
  tryCatch(match.arg(on_error, c("stop", "warn", "skip")), error = function(e) {
    abort_argument("on_error",
      "`on_error` must be one of \"stop\", \"warn\" or \"skip\".")
  })
}

check_batch <- function(batch) {
  if (!is.numeric(batch) || length(batch) != 1 || is.na(batch) || batch < 1 ||
      batch != floor(batch) || batch > .Machine$integer.max) {
    abort_argument("batch", sprintf(
      "`batch` must be a whole number of at least 1; not %s.",
      describe_value(batch)))
  }
}

# `...` of qel_stream_files(): the limits and switches of qel_read(), checked
# and evaluated here so that the workers get values, not promises.  The
# arguments of qel_stream() that shape its result are refused by name.
files_dots <- function(dots) {
  given <- names(dots)
  if (length(dots) > 0 && (is.null(given) || any(!nzchar(given)))) {
    abort_argument("...", paste(
      "Arguments in `...` must be named limits or switches of qel_read(),",
      "such as `max_depth = 64`."))
  }
  own <- intersect(given, c("callback", "chunk", "progress"))
  if (length(own) > 0) {
    abort_argument(own[[1]], sprintf(paste(
      "`%s` is an argument of qel_stream(), not of qel_stream_files(), which",
      "returns the rows of all files together (or writes each file's rows",
      "with `out`)."), own[[1]]))
  }
  unknown <- setdiff(given, c(option_names, "options"))
  if (length(unknown) > 0) {
    abort_argument(unknown[[1]], sprintf(
      "Unknown argument%s %s; `...` takes the limits and switches of qel_read().",
      if (length(unknown) > 1) "s" else "",
      paste0("`", unknown, "`", collapse = ", ")))
  }
  dots
}

# The function each task runs: it carries the settings with it, so that a
# worker in another process (or on another machine) needs nothing else.
files_worker <- function(one, spec) {
  force(one)
  force(spec)
  function(batch) files_batch(batch, one, spec)
}

# Reads the files of one task; every result carries its input's index and
# path, by which it is matched to its input.
files_batch <- function(batch, one, spec) {
  base::lapply(seq_along(batch$index), function(k) {
    list(index = batch$index[[k]], path = batch$path[[k]],
         result = one(batch$path[[k]], batch$output[k], spec))
  })
}

# One file's rows, or with `out` the record of its output; an error
# condition when it failed.
stream_file_one <- function(path, output, spec) {
  # Taken before the input is read, so that an input changed meanwhile does
  # not match its output next time.
  stamp <- if (!is.null(spec$out)) input_stamp(path)
  if (!is.null(spec$out) && spec$resume) {
    rows <- tryCatch(output_kept(output, spec$signature, stamp),
                     error = function(e) NA_integer_)
    if (!is.na(rows)) return(list(output = output, rows = rows, status = "kept"))
  }
  df <- tryCatch(
    do.call(qel_stream, c(list(path, spec$record, spec$fields, ns = spec$ns),
                          spec$dots, list(progress = FALSE,
                                          timeout = spec$timeout,
                                          multiple = spec$multiple))),
    error = function(e) e
  )
  if (is.null(spec$out)) return(df)
  if (inherits(df, "error")) {
    # The rows stay where they were read; only their number travels.
    if (is.data.frame(df$records)) df$records <- nrow(df$records)
    unlink(output)
    return(df)
  }
  tryCatch({
    cols <- convert_columns(unclass(df), spec$types)
    if (!is.null(spec$file_col)) {
      cols <- c(stats::setNames(list(rep(path, nrow(df))), spec$file_col), cols)
    }
    df <- structure(cols, class = "data.frame",
                    row.names = .set_row_names(nrow(df)))
    write_output(df, output, spec, stamp)
    list(output = output, rows = nrow(df), status = "written")
  }, error = function(e) {
    unlink(output)
    qel_condition(sprintf("Cannot write %s: %s", excerpt(output),
                          conditionMessage(e)),
                  "qel_error_output", path = output, parent = e)
  })
}

# Groups the files into tasks: files under 1 MB (or of unknown size) in
# batches of up to `batch`, larger ones one per task, in input order.
file_batches <- function(paths, outputs, batch, small = 1048576) {
  size <- file.size(paths)
  group <- integer(length(paths))
  n <- 0L
  filling <- 0L
  for (i in seq_along(paths)) {
    if (!is.na(size[[i]]) && size[[i]] >= small) {
      n <- n + 1L
      filling <- 0L
    } else {
      if (filling == 0L || filling >= batch) {
        n <- n + 1L
        filling <- 0L
      }
      filling <- filling + 1L
    }
    group[[i]] <- n
  }
  base::lapply(split(seq_along(paths), group), function(idx) {
    list(index = idx, path = paths[idx],
         output = if (is.null(outputs)) NULL else outputs[idx])
  })
}

# Pairs what the mapper gave back with the inputs.  A result counts only
# when it names its input's index and path; a file with no such result, or
# with two, failed, and so did every file of a task whose result is not the
# list of its files' results.
match_results <- function(mapped, batches, paths, spec, check) {
  n <- length(paths)
  got <- vector("list", n)
  seen <- integer(n)
  why <- rep(NA_character_, n)
  if (inherits(mapped, "error")) {
    why[] <- paste("`lapply` failed:", conditionMessage(mapped))
    mapped <- list()
  } else if (!is.list(mapped) || is.object(mapped)) {
    why[] <- sprintf("`lapply` returned %s, not a list.", describe_value(mapped))
    mapped <- list()
  }
  for (k in seq_along(mapped)) {
    task <- mapped[[k]]
    entries <- if (is.list(task) && !is.object(task)) task else list()
    for (entry in entries) {
      i <- if (is.list(entry) && !is.object(entry)) entry$index else NULL
      if (!is.numeric(i) || length(i) != 1 || is.na(i) || i < 1 || i > n ||
          !identical(entry$path, paths[[i]])) next
      seen[[i]] <- seen[[i]] + 1L
      got[i] <- list(entry$result)
    }
    # Positionally, this is the result of batch k: say what went wrong with
    # it for its files that got nothing.
    if (k <= length(batches) && length(entries) == 0) {
      idx <- batches[[k]]$index
      why[idx] <- if (inherits(task, "try-error")) {
        paste("The worker failed:",
              conditionMessage(attr(task, "condition") %||%
                                 simpleError(trimws(task))))
      } else {
        sprintf("The worker's result is %s, not the list of its files' results.",
                describe_value(task))
      }
    }
  }
  checked <- vector("list", n)
  for (i in seq_len(n)) {
    checked[[i]] <- if (seen[[i]] == 0) {
      qel_condition(if (is.na(why[[i]])) "No result came back for this file."
                    else why[[i]], "qel_error_worker", file = paths[[i]])
    } else if (seen[[i]] > 1) {
      qel_condition("The result for this file came back more than once.",
                    "qel_error_worker", file = paths[[i]])
    } else {
      check(got[[i]], paths[[i]], spec)
    }
  }
  checked
}

# A file's result as the worker made it: an error stays an error; anything
# other than the expected data frame (or, with `out`, output record)
# becomes one.
check_result <- function(r, path, spec) {
  if (inherits(r, "error")) return(r)
  if (is.null(spec$out)) {
    many <- spec$columns %in% spec$multiple
    if (is.data.frame(r) && identical(names(r), spec$columns) &&
        all(vapply(r, is.character, logical(1)) | (many & vapply(r, is.list, logical(1))))) {
      return(r)
    }
    what <- if (is.data.frame(r)) {
      sprintf("a data frame of columns %s",
              paste0("`", names(r), "`", collapse = ", "))
    } else {
      describe_value(r)
    }
    return(qel_condition(sprintf(
      "The worker's result for this file is %s, not its records in columns %s.",
      what, paste0("`", spec$columns, "`", collapse = ", ")),
      "qel_error_worker", file = path))
  }
  ok <- is.list(r) && !is.object(r) && is.character(r$output) &&
    length(r$output) == 1 && is.numeric(r$rows) && length(r$rows) == 1 &&
    !is.na(r$rows) && isTRUE(r$status %in% c("written", "kept"))
  if (ok) return(r)
  qel_condition(sprintf(
    "The worker's result for this file is %s, not the record of its output.",
    describe_value(r)), "qel_error_worker", file = path)
}

qel_condition <- function(message, class, ...) {
  structure(class = c(class, "qel_error", "error", "condition"),
            list(message = message, call = NULL, ...))
}

empty_frame <- function(columns, multiple = NULL) {
  out <- rep(list(character()), length(columns))
  out[columns %in% multiple] <- list(list())
  names(out) <- columns
  structure(out, class = "data.frame", row.names = .set_row_names(0L))
}

failure_table <- function(files, errors) {
  field <- function(e, name, na) {
    v <- e[[name]]
    if (is.null(v) || length(v) != 1) na else v
  }
  data.frame(
    file = as.character(files),
    status = vapply(errors, function(e) field(e, "name", class(e)[[1]]), ""),
    line = vapply(errors, function(e) as.numeric(field(e, "line", NA_real_)), 0),
    column = vapply(errors, function(e) as.numeric(field(e, "column", NA_real_)), 0),
    message = vapply(errors, conditionMessage, ""),
    records = vapply(errors, function(e) {
      r <- e[["records"]]
      if (is.data.frame(r)) nrow(r) else if (is.numeric(r) && length(r) == 1) as.integer(r) else 0L
    }, integer(1)),
    stringsAsFactors = FALSE
  )
}

# --- Outputs written by the workers -----------------------------------------

files_out_dir <- function(out) {
  if (!is.character(out) || length(out) != 1 || is.na(out) || !nzchar(out)) {
    abort_argument("out", sprintf(
      "`out` must be NULL or the path of a directory; not %s.",
      describe_value(out)))
  }
  if (file.exists(out) && !dir.exists(out)) {
    abort_argument("out", sprintf("`out` (%s) is a file, not a directory.",
                                  excerpt(out)))
  }
  # Workers on other machines may not see it from here; they create it too.
  dir.create(out, recursive = TRUE, showWarnings = FALSE)
  normalizePath(out, winslash = "/", mustWork = FALSE)
}

# One output name per input: its base name without extensions, made safe
# for any file system, and a hash of its full path, so that inputs of the
# same name in different folders never share an output.
output_names <- function(paths, format) {
  if (length(paths) == 0) return(character())
  full <- normalizePath(paths, winslash = "/", mustWork = FALSE)
  base <- sub("\\.(gz|bz2|xz|zst)$", "", basename(paths), ignore.case = TRUE)
  stem <- sub("\\.[^.]*$", "", base)
  base <- ifelse(nzchar(stem), stem, base)
  base <- gsub("[^A-Za-z0-9_.-]", "_", base)
  base <- sub("^\\.", "_", substr(base, 1L, 80L))
  names <- paste0(base, "-", hex32(fnv32(full)), ".", format)
  clash <- duplicated(names) & !duplicated(full)
  if (any(clash)) {
    other <- full[match(names[clash][[1]], names)]
    abort_argument("paths", sprintf(
      "%s and %s would share the output %s; rename one of them.",
      excerpt(full[clash][[1]]), excerpt(other), names[clash][[1]]))
  }
  names
}

# FNV-1a, 32 bits, of each string's UTF-8 bytes, a byte position at a time
# over all strings.  Exact in doubles: the product by the prime 2^24 + 403
# is split into its two terms.
fnv32 <- function(x, basis = 2166136261) {
  bytes <- base::lapply(enc2utf8(x), function(s) as.integer(charToRaw(s)))
  len <- lengths(bytes)
  m <- matrix(0L, length(x), max(0L, len))
  m[cbind(rep(seq_along(x), len), sequence(len))] <- unlist(bytes)
  h <- rep(basis, length(x))
  for (pos in seq_len(ncol(m))) {
    live <- len >= pos
    g <- h[live]
    low <- g %% 256
    g <- g - low + bitwXor(as.integer(low), m[live, pos])
    h[live] <- (g * 403 + (g %% 256) * 16777216) %% 4294967296
  }
  h
}

hex32 <- function(h) {
  sprintf("%04x%04x", as.integer(h %/% 65536), as.integer(h %% 65536))
}

# What the rows of an output depend on besides the input: checked before an
# output is kept by `resume`.  The limits and switches count as they apply
# (defaults filled in), so that naming a default changes nothing.
output_signature <- function(record, fields, columns, ns, types, file_col,
                             dots = list(), multiple = NULL) {
  ns <- check_bindings(ns)
  opts <- stream_options(dots)
  opts <- opts[order(names(opts))]
  text <- paste(c("record", record, "fields", columns, unname(fields),
                  "ns", names(ns), unname(ns), "types", names(types),
                  unname(types), "file_col", file_col %||% "",
                  "options", deparse(opts, control = "digits17"),
                  if (length(multiple)) c("multiple", multiple)),
                collapse = "\x1f")
  text_signature(text)
}

# Two FNV-1a hashes of a text, 16 hex digits.
text_signature <- function(text) {
  text <- paste(text, collapse = "\x1f")
  paste0(hex32(fnv32(text)), hex32(fnv32(text, basis = 3735928559)))
}

# The input as an output records it: its size in bytes and its modification
# time (seconds since 1970, to the microsecond), "<size>/<mtime>".
input_stamp <- function(path) {
  info <- file.info(path, extra_cols = FALSE)
  sprintf("%.0f/%.6f", info$size, as.numeric(info$mtime))
}

# An output is a gzip file (an .rds file is one too) whose header comment
# says what it holds:
#   qelml-out 2 rows=<rows> sig=<signature> input=<input stamp>
#     bytes=<size of the whole file>
# Every reader of gzip skips the comment.  The file is written under a
# temporary name beside its final one and renamed when complete, so a
# worker that dies leaves either no output or a whole one.
write_output <- function(df, output, spec, stamp) {
  dir <- dirname(output)
  if (!dir.exists(dir)) dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  owner <- paste0(Sys.info()[["nodename"]], ".", Sys.getpid())
  body <- file.path(dir, paste0(".", basename(output), ".", owner, ".body"))
  tmp <- file.path(dir, paste0(".", basename(output), ".", owner, ".tmp"))
  on.exit(unlink(c(body, tmp)), add = TRUE)
  if (identical(spec$format, "parquet")) {
    # The same record, in the file's key-value metadata; a file cut short
    # has no footer and is not kept.
    nanoparquet::write_parquet(df, tmp, metadata = c(
      qelml = sprintf("qelml-out 2 rows=%d sig=%s input=%s", nrow(df),
                      spec$signature, stamp)))
    if (!file.rename(tmp, output)) stop("the output cannot be renamed into place")
    return(invisible(output))
  }

  # Level 1: outputs are read back once or twice; writing them is on the
  # critical path of every worker.
  con <- gzfile(body, "wb", compression = 1)
  local({
    on.exit(close(con))
    if (spec$format == "rds") {
      saveRDS(df, con)
    } else {
      utils::write.csv(df, con, row.names = FALSE)
    }
  })
  size <- file.size(body)
  src <- file(body, "rb")
  on.exit(close(src), add = TRUE, after = FALSE)
  head <- readBin(src, "raw", 10L)
  if (length(head) != 10L || !identical(head[1:4], as.raw(c(0x1f, 0x8b, 8, 0)))) {
    stop("the compressed stream does not start with a plain gzip header")
  }
  comment <- function(total) {
    sprintf("qelml-out 2 rows=%d sig=%s input=%s bytes=%015.0f", nrow(df),
            spec$signature, stamp, total)
  }
  total <- 10 + nchar(comment(0), type = "bytes") + 1 + size - 10
  dst <- file(tmp, "wb")
  local({
    on.exit(close(dst))
    # FLG.FCOMMENT, then the rest of the header as written.
    writeBin(c(head[1:3], as.raw(0x10), head[5:10],
               charToRaw(comment(total)), as.raw(0)), dst)
    # readBin() allocates all it is asked for, so a small body is asked
    # for exactly.
    left <- size - 10
    while (left > 0) {
      piece <- readBin(src, "raw", min(left, 1048576))
      if (length(piece) == 0) break
      writeBin(piece, dst)
      left <- left - length(piece)
    }
  })
  if (!isTRUE(file.size(tmp) == total)) stop("the output was cut short")
  if (!file.rename(tmp, output)) stop("the output cannot be renamed into place")
  invisible(output)
}

# The rows of a complete output made with this signature from the input
# as stamped now, or NA.
output_kept <- function(output, signature, stamp) {
  if (!file.exists(output)) return(NA_integer_)
  if (endsWith(output, ".parquet")) {
    meta <- nanoparquet::read_parquet_metadata(output)$file_meta_data
    kv <- meta$key_value_metadata[[1]]
    text <- kv$value[kv$key == "qelml"]
    want <- sprintf("qelml-out 2 rows=%%s sig=%s input=%s", signature, stamp)
    rows <- sub("^qelml-out 2 rows=([0-9]+) .*$", "\\1", text)
    if (length(text) != 1 || !identical(text, sprintf(want, rows))) {
      return(NA_integer_)
    }
    return(as.integer(rows))
  }
  con <- file(output, "rb")
  on.exit(close(con))
  head <- readBin(con, "raw", 10L + 256L)
  if (length(head) < 11L || !identical(head[1:4], as.raw(c(0x1f, 0x8b, 8, 0x10)))) {
    return(NA_integer_)
  }
  end <- match(as.raw(0), head[-(1:10)])
  if (is.na(end)) return(NA_integer_)
  text <- rawToChar(head[10L + seq_len(end - 1L)])
  parts <- regmatches(text, regexec(
    "^qelml-out 2 rows=([0-9]+) sig=([0-9a-f]+) input=([0-9./]+) bytes=([0-9]+)$",
    text))[[1]]
  if (length(parts) != 5 || parts[[3]] != signature || parts[[4]] != stamp ||
      !isTRUE(as.numeric(parts[[5]]) == file.size(output))) {
    return(NA_integer_)
  }
  as.integer(parts[[2]])
}
