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

# Runs a stream to its end.  `source` is input_source()'s view of the
# input: the worker reads a raw vector or a regular file itself; anything
# else (a FIFO, a device, a connection) is read on R's thread by the
# package's input reader, in C, and handed to the worker.  Returns what
# qel_stream() returns; raises what it raises.
run_record_stream <- function(source, record, fields, columns, bindings,
                              chunk, callback, typed, meter, call) {
  opts <- source$opts
  collect <- is.null(callback)
  rows <- if (collect) collect_chunk else as.integer(chunk)
  settings <- c(rows, max(rows, least_batch), as.numeric(use_threads()),
                xpath_budget())
  new_pipe <- function(value) {
    read_errors(.Call(C_qel_pipe_new, utf8_exprs(record, "record"),
                      utf8_exprs(unname(fields), "fields"),
                      list(bindings$prefix, bindings$uri), opts, settings,
                      value))
  }
  s <- NULL
  input <- NULL
  value <- source$value
  if (source$kind %in% c("raw", "path")) s <- new_pipe(value)
  if (is.null(s)) {
    # A path the worker cannot read (not a regular file, or compressed in a
    # format without its library here), or a connection.
    if (identical(source$kind, "path")) {
      input <- read_errors(.Call(C_qel_stream_input, value, opts))
      if (is.null(input)) {
        value <- open_file(value)
        on.exit(close(value), add = TRUE)
      }
    }
    if (is.null(input)) {
      input <- read_errors(.Call(C_qel_stream_input, value, opts))
    }
    on.exit(.Call(C_qel_stream_input_close, input), add = TRUE)
    s <- new_pipe(NULL)
  }
  if (is.character(s)) {
    qel_abort(paste0("Invalid expression: ", s, "."), "qel_error_xpath",
              argument = if (startsWith(s, "record")) "record" else "fields")
  }
  if (is.list(s)) {
    # A limit too small for the stream to begin.
    cnd <- engine_condition(s, opts, call, list())
    cnd$records <- typed(empty_frame(columns))
    stop(cnd)
  }
  on.exit(.Call(C_qel_pipe_free, s), add = TRUE)

  frames <- list()
  pending <- NULL  # a last frame shorter than chunk, held until the end
  # Each chunk in a frame of its own, so that a callback keeping its
  # argument unevaluated still sees its own chunk.
  deliver <- function(df) {
    df <- typed(df)
    callback(df)
  }
  show <- function(final) {
    if (is.null(meter)) return(invisible())
    counts <- .Call(C_qel_pipe_count, s)
    read <- if (is.null(input)) counts[[1]] else
      .Call(C_qel_stream_input_bytes, input)
    meter(read, counts[[2]], final)
  }
  # Records not delivered when the stream stops: with a callback the partial
  # last chunk (or, when reading failed, every row the worker still held),
  # else all of them.
  records <- function(more = list()) {
    if (collect) {
      typed(bind_frames(c(frames, more, list(empty_frame(columns))), columns))
    } else {
      typed(bind_frames(c(list(pending %||% empty_frame(columns)), more),
                        columns))
    }
  }
  # A failed read of R's input: the worker is stopped and hands back the
  # rows it holds, which go with the error.
  read_failed <- function(cnd) {
    show(TRUE)
    cnd$records <- records(.Call(C_qel_pipe_drain, s, columns))
    stop(cnd)
  }
  repeat {
    got <- tryCatch(
      read_errors(.Call(C_qel_pipe_next, s, columns, input)),
      qel_error_connection = read_failed)
    show(FALSE)
    if (isTRUE(got)) break
    if (!is.null(names(got))) {
      # The stream failed: the records before the fault go with the error.
      show(TRUE)
      cnd <- engine_condition(got, opts, call,
                              list(records = stats::setNames(fields, columns)))
      cnd$records <- records()
      stop(cnd)
    }
    if (collect) {
      frames[length(frames) + seq_along(got)] <- got
      next
    }
    for (df in got) {
      if (nrow(df) < chunk) pending <- df else deliver(df)
    }
  }
  show(TRUE)
  if (collect) return(typed(bind_frames(frames, columns)))
  if (!is.null(pending)) deliver(pending)
  invisible(.Call(C_qel_pipe_count, s)[[2]])
}
