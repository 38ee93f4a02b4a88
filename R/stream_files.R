#' Stream records from many files into one data frame
#'
#' `qel_stream_files()` runs [qel_stream()] over each file and binds the
#' records into one data frame, with a column naming the file each row came
#' from. A file that fails (malformed, over a limit, unreadable) either
#' stops the whole call or, when asked, is reported and left out, so one bad
#' file in a folder of thousands costs one row of the failure table, not the
#' run. Files can be read in parallel through any `lapply()`-like function.
#'
#' A file contributes all its records or none: the rows a failing file gave
#' before its fault are not kept (their number is in the failure table).
#' With `types`, the columns are converted once over all files together, so
#' a guessed type is the same for every file.
#'
#' @param paths A character vector of file paths (compressed files are
#'   decompressed on the fly).
#' @inheritParams qel_stream
#' @param ... Limits and switches of [qel_read()], passed to [qel_stream()]
#'   for each file.
#' @param file_col The name of the column holding each row's path, or `NULL`
#'   for none. It comes first.
#' @param on_error What a failing file does: `"stop"` raises its error
#'   (after the files before it, when `lapply` is [base::lapply()]);
#'   `"warn"` warns (class `qel_warning_file`) and goes on; `"skip"` goes on
#'   silently.
#' @param lapply A function with the interface of [base::lapply()] that maps
#'   the reading over the paths: [parallel::mclapply()],
#'   `future.apply::future_lapply()`, a wrapper around
#'   [parallel::parLapply()] or `mirai`'s map. Workers must have qelml
#'   installed.
#' @param timeout Seconds without a new byte before a file that is a stream
#'   (a FIFO) fails as stalled, as for [qel_stream()].
#' @return A data frame: the `file_col` column, then one column per field.
#'   Its attribute `failures` is a data frame of the files that failed, with
#'   columns `file`, `status` (the status name, such as
#'   `"QEL_ERR_INVALID_XML"`, or the error's class when it was not a parse
#'   failure), `line`, `column`, `message` and `records` (rows completed
#'   before the fault); it has no rows when none failed.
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
qel_stream_files <- function(paths, record, fields, ns = NULL, ...,
                             types = NULL, file_col = "file",
                             on_error = c("stop", "warn", "skip"),
                             lapply = base::lapply,
                             timeout = getOption("timeout")) {
  if (!is.character(paths) || anyNA(paths)) {
    abort_argument("paths", "`paths` must be a character vector of file paths.")
  }
  on_error <- tryCatch(match.arg(on_error), error = function(e) {
    abort_argument("on_error",
      "`on_error` must be one of \"stop\", \"warn\" or \"skip\".")
  })
  if (!is.null(file_col) && (!is.character(file_col) || length(file_col) != 1 ||
                             is.na(file_col) || !nzchar(file_col))) {
    abort_argument("file_col", "`file_col` must be NULL or a single column name.")
  }
  if (!is.function(lapply)) {
    abort_argument("lapply", "`lapply` must be a function like base::lapply().")
  }
  columns <- stream_columns(fields)
  if (!is.null(file_col) && file_col %in% columns) {
    abort_argument("file_col", sprintf(
      "`file_col` (\"%s\") is also the name of a field; choose another.",
      file_col))
  }
  types <- resolve_types(types, columns)
  # Arguments are checked once here, on a document with no records, so that
  # a mistake in them is one error rather than a failure per file.
  timeout <- check_timeout(timeout)
  qel_stream("<x/>", record, fields, ns = ns, ..., progress = FALSE)

  read_one <- function(path) {
    tryCatch(
      qel_stream(path, record, fields, ns = ns, ..., progress = FALSE,
                 timeout = timeout),
      error = function(e) e
    )
  }
  sequential <- identical(lapply, base::lapply)
  results <- if (sequential && on_error == "stop") {
    out <- vector("list", length(paths))
    for (i in seq_along(paths)) {
      out[[i]] <- read_one(paths[[i]])
      if (inherits(out[[i]], "error")) break
    }
    out
  } else {
    lapply(paths, read_one)
  }
  if (length(results) != length(paths)) {
    qel_abort(sprintf(
      "`lapply` returned %d results for %d files.", length(results),
      length(paths)), "qel_error_argument", argument = "lapply")
  }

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

  frames <- results[!failed]
  counts <- vapply(frames, nrow, integer(1))
  out <- unclass(bind_frames(c(list(empty_frame(columns)), frames), columns))
  out <- convert_columns(out, types, call = sys.call())
  if (!is.null(file_col)) {
    out <- c(stats::setNames(list(rep(paths[!failed], counts)), file_col), out)
  }
  structure(out, class = "data.frame", row.names = .set_row_names(sum(counts)),
            failures = failures)
}

empty_frame <- function(columns) {
  out <- rep(list(character()), length(columns))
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
      if (is.data.frame(r)) nrow(r) else 0L
    }, integer(1)),
    stringsAsFactors = FALSE
  )
}
