# The record stream's driver on R's side.  A worker thread (the engine's
# record pipe) reads a file (decompressing it in C) or a raw vector, parses
# it, builds records and evaluates their fields into row batches; R turns
# each batch into data frames and calls the callback meanwhile.  Input that
# only R can read (a connection) is read here and handed to the worker.
# With `options(qelml.threads = FALSE)` the same pipe runs on R's thread,
# between these calls, and gives the same data frames.

# Whether streams use a worker thread: the option qelml.threads, TRUE when
# unset.
use_threads <- function() {
  v <- getOption("qelml.threads", TRUE)
  if (!is.logical(v) || length(v) != 1 || is.na(v)) {
    abort_argument("qelml.threads", sprintf(
      "The option `qelml.threads` must be TRUE or FALSE; not %s.",
      describe_value(v)))
  }
  v
}

# Rows per data frame when all records are collected into one.
collect_chunk <- 65536L
# Rows a batch gathers at least before it is handed over, so that small
# chunks still travel in batches worth a hand-over.
least_batch <- 4096L

# Runs a stream to its end.  `input` is the reader of stream_input() with,
# where the worker can read the input itself, `source` (a path or a raw
# vector).  Returns what qel_stream() returns; raises what it raises.
run_record_stream <- function(input, record, fields, columns, bindings, opts,
                              chunk, callback, typed, meter, call) {
  collect <- is.null(callback)
  rows <- if (collect) collect_chunk else as.integer(chunk)
  settings <- c(rows, max(rows, least_batch), as.numeric(use_threads()),
                xpath_budget())
  new_pipe <- function(source) {
    .Call(C_qel_pipe_new, enc2utf8(record), enc2utf8(unname(fields)),
          list(bindings$prefix, bindings$uri), opts, settings, source)
  }
  pushed <- is.null(input$source)
  s <- new_pipe(input$source)
  if (is.null(s)) {
    # A path the worker cannot read (or a compressed format without its
    # library in this build): read through a connection instead.
    input$open()
    pushed <- TRUE
    s <- new_pipe(NULL)
  }
  if (is.character(s)) {
    qel_abort(paste0("Invalid expression: ", s, "."), "qel_error_xpath",
              argument = if (startsWith(s, "record")) "record" else "fields")
  }
  on.exit(.Call(C_qel_pipe_free, s), add = TRUE)

  frames <- list()
  pending <- NULL  # a last frame shorter than chunk, held until the end
  read <- 0
  repeat {
    got <- .Call(C_qel_pipe_next, s, columns)
    if (!is.null(meter)) {
      counts <- .Call(C_qel_pipe_count, s)
      meter(if (pushed) read else counts[[1]], counts[[2]], FALSE)
    }
    if (is.null(got)) {
      bytes <- input$read()
      read <- read + length(bytes)
      .Call(C_qel_pipe_push, s, bytes, length(bytes) == 0)
      next
    }
    if (isTRUE(got)) break
    if (!is.null(names(got))) {
      # The stream failed: the records before the fault go with the error.
      stream_failed(got, frames, pending, columns, collect, typed, opts,
                    meter, s, pushed, read, call)
    }
    if (collect) {
      frames[c(length(frames) + seq_along(got))] <- got
      next
    }
    for (df in got) {
      if (nrow(df) < chunk) {
        pending <- df
      } else {
        callback(typed(df))
      }
    }
  }
  counts <- .Call(C_qel_pipe_count, s)
  if (!is.null(meter)) meter(if (pushed) read else counts[[1]], counts[[2]], TRUE)
  if (collect) return(typed(bind_frames(frames, columns)))
  if (!is.null(pending)) callback(typed(pending))
  invisible(counts[[2]])
}

# Raises the condition of a failed stream, carrying the records completed
# before the fault: all of them when collecting, the partial last chunk
# with a callback (every full chunk has been delivered).
stream_failed <- function(failed, frames, pending, columns, collect, typed,
                          opts, meter, s, pushed, read, call) {
  if (!is.null(meter)) {
    counts <- .Call(C_qel_pipe_count, s)
    meter(if (pushed) read else counts[[1]], counts[[2]], TRUE)
  }
  empty <- bind_frames(list(), columns)
  records <- if (collect) {
    typed(bind_frames(c(frames, list(empty)), columns))
  } else {
    typed(pending %||% empty)
  }
  if (isTRUE(failed$input_failed)) {
    qel_abort(paste0("Can't read the connection: ", failed$message, "."),
              "qel_error_connection", records = records, call = call)
  }
  failed$input_failed <- NULL
  cnd <- parse_condition(failed, opts, call = call)
  if (identical(failed$name, "QEL_ERR_CANCELLED")) {
    # Only a field or predicate that ran out of work budget cancels.
    cnd$message <- paste0(cnd$message, "\nRaise ",
      "`options(qelml.xpath_budget = )` only for expressions you trust.")
    class(cnd) <- c("qel_error_xpath_budget", "qel_error_xpath",
                    class(cnd))
  }
  cnd$records <- records
  stop(cnd)
}
