#' Stream records from a document of any size into data frames
#'
#' `qel_stream()` reads a document piece by piece and turns every record (an
#' element that `record` selects) into one row of a data frame, without ever
#' holding the document. Each record is built into a small document of its
#' own, its fields are evaluated there, and its memory is reused for the next
#' record, so memory stays flat however large the file is.
#'
#' @section Records:
#' `record` is a location path of child and descendant steps: `"record"`
#' matches elements named `record` at any depth (as does `"//record"`),
#' `"/dataset/record"` only those directly under the root `dataset`,
#' `"catalog/item"` any `item` whose parent is a `catalog`. Names follow
#' qelml's convention: an unprefixed name matches the local name in any
#' namespace, `p:name` the local name in the namespace bound to `p` in `ns`.
#' The last step may carry predicates, tested once the record is complete:
#' `"record[@type='customer']"`. A record inside a record belongs to the
#' outer one.
#'
#' @section Fields:
#' Fields are XPath expressions evaluated on each record exactly as
#' [qel_records()] evaluates them: `string()` of the result, `NA` where a
#' path selects nothing. Predicates on the record are XPath expressions
#' tested as `boolean()`; a number, which would test the record's position,
#' is refused. A record's ancestors are present with their names and
#' attributes (not their other children), so `"ancestor::dataset/@version"`
#' and `"../@id"` work, while `preceding::`, `following::` and the sibling
#' axes see only the record itself.
#'
#' Nested records: where `qel_records(qel_find(doc, "record"), ...)` makes a
#' row for every `record`, the stream makes one for the outermost only (a
#' record's inner records are part of it); the tree equivalent is
#' `qel_xpath(doc, "//record[not(ancestor::record)]")`.
#'
#' @section Limits:
#' `max_depth`, `max_attrs` and `max_text` apply to the whole stream as in
#' [qel_read()]. Each evaluation of a field or predicate has the XPath work
#' budget of [qel_xpath()] (option `qelml.xpath_budget`); a record that
#' exhausts it stops the stream with an error of class
#' `qel_error_xpath_budget` that keeps the records before it. `max_nodes` and `max_memory` apply to each record (so a
#' file of any size streams under the default budget, while one runaway
#' record is refused); content outside records is not kept and not counted.
#'
#' @section Failures lose nothing:
#' When the input turns out malformed or a limit trips, the error is the
#' usual `qel_parse_error` (with `line`, `column` and `byte_offset`) and
#' carries the records completed before the fault in its field `records`, a
#' data frame. With a callback, every full chunk before the fault has
#' already been delivered and `records` holds the partial last chunk. An
#' error raised by the callback stops the stream and propagates unchanged.
#'
#' @param x The input, as for [qel_read()]: a file path (compressed files
#'   are decompressed on the fly), a connection, a raw vector or a string of
#'   XML text.
#' @param record Which elements are records: a location path, see below.
#' @param fields A character vector of field expressions, as for
#'   [qel_records()]; its names name the columns.
#' @param ns `NULL`, or a named character vector binding prefixes to
#'   namespace URIs, e.g. `c(a = "http://www.w3.org/2005/Atom")`.
#' @param chunk Most rows per data frame given to `callback`.
#' @param callback `NULL` to return one data frame of all records, or a
#'   function called with each data frame of at most `chunk` rows, in
#'   document order.
#' @param ... Limits and switches of [qel_read()] (`max_depth`, ...,
#'   `options`).
#' @param types Column types, as for [qel_records()]: `NULL` (character),
#'   `"guess"` or a named vector of [column types][qel_types]. With a
#'   callback, a guessed column takes the type guessed on the first chunk,
#'   and later chunks are read as that type (values that do not read give
#'   `NA` and a warning), so every chunk has the same column types.
#' @param progress Show bytes read and records so far on the console?
#'   Defaults to `TRUE` only in interactive sessions.
#' @param multiple `NULL`, or names of columns whose every match is kept, as
#'   in [qel_records()]: list columns of character vectors.
#' @return With `callback = NULL`, a data frame with one row per record and
#'   one column per field (character unless `types` says otherwise),
#'   identical to
#'   `qel_records(qel_find(qel_read(x), "record"), fields)` for a document
#'   that fits in memory. With a callback, the number of records,
#'   invisibly.
#' @seealso [qel_records()] for documents that fit in memory.
#' @export
#' @examples
#' path <- system.file("extdata", "records.xml", package = "qelml")
#' qel_stream(path, "item", c(sku = "@sku", "name", "price",
#'                            currency = "price/@currency"))
#'
#' # In chunks, each written out as it arrives
#' out <- tempfile(fileext = ".csv")
#' n <- qel_stream(path, "item", c(sku = "@sku", "name"), chunk = 2,
#'   callback = function(df) {
#'     write.table(df, out, sep = ",", row.names = FALSE,
#'                 col.names = !file.exists(out), append = file.exists(out))
#'   })
#' n
#' read.csv(out)
qel_stream <- function(x, record, fields, ns = NULL, chunk = 10000L,
                       callback = NULL, ..., types = NULL,
                       progress = interactive(), multiple = NULL) {
  if (!is.null(multiple)) {
    check_multiple(multiple, stream_columns(fields))
    return(stream_multiple(x, record, fields, multiple, ns, chunk, callback,
                           list(...), types, progress, sys.call()))
  }
  opts <- stream_options(list(...))
  if (!is.character(record) || length(record) != 1 || is.na(record) ||
      !nzchar(record)) {
    abort_argument("record", paste(
      "`record` must be a single location path such as \"record\",",
      "\"//record\" or \"/dataset/record\"."))
  }
  columns <- stream_columns(fields)
  typed <- chunk_typer(resolve_types(types, columns), sys.call())
  bindings <- stream_bindings(ns)
  if (!is.numeric(chunk) || length(chunk) != 1 || is.na(chunk) ||
      chunk < 1 || chunk != floor(chunk) || chunk > .Machine$integer.max) {
    abort_argument("chunk", sprintf(
      "`chunk` must be a whole number from 1 to %d; not %s.",
      .Machine$integer.max, describe_value(chunk)))
  }
  if (!is.null(callback) && !is.function(callback)) {
    abort_argument("callback", "`callback` must be NULL or a function.")
  }
  check_bool(progress, "progress")

  input <- stream_input(x)
  on.exit(input$close(), add = TRUE)
  # R has decoded XML text already: its bytes are UTF-8 now, whatever
  # encoding its declaration names.
  if (isTRUE(input$utf8) && is.null(opts$encoding)) opts$encoding <- "UTF-8"
  s <- .Call(C_qel_stream_new, enc2utf8(record), enc2utf8(unname(fields)),
             bindings$prefix, bindings$uri, opts, xpath_budget())
  if (is.character(s)) {
    qel_abort(paste0("Invalid expression: ", s, "."), "qel_error_xpath",
              argument = if (startsWith(s, "record")) "record" else "fields")
  }
  on.exit(.Call(C_qel_stream_free, s), add = TRUE)
  meter <- if (progress) stream_meter(input$size) else NULL

  frames <- list()
  take <- function(n) .Call(C_qel_stream_take, s, n, columns)
  deliver <- function(df) {
    if (is.null(callback)) frames[[length(frames) + 1L]] <<- df
    else callback(typed(df))
  }
  read <- 0
  repeat {
    bytes <- input$read()
    last <- length(bytes) == 0
    read <- read + length(bytes)
    failed <- .Call(C_qel_stream_feed, s, bytes, last)
    counts <- .Call(C_qel_stream_count, s)
    if (is.null(callback)) {
      if (counts[[1]] > 0) deliver(take(counts[[1]]))
    } else {
      while (counts[[1]] >= chunk) {
        deliver(take(chunk))
        counts <- .Call(C_qel_stream_count, s)
      }
    }
    if (!is.null(meter)) meter(read, counts[[2]], last || !is.null(failed))
    if (!is.null(failed)) {
      partial <- take(Inf)
      records <- if (is.null(callback)) {
        typed(bind_frames(c(frames, list(partial)), columns))
      } else {
        typed(partial)
      }
      cnd <- parse_condition(failed, opts, call = sys.call())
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
    if (last) break
  }
  if (is.null(callback)) return(typed(bind_frames(frames, columns)))
  rest <- take(Inf)
  if (nrow(rest) > 0) deliver(rest)
  invisible(.Call(C_qel_stream_count, s)[[2]])
}

# The limits and switches given through `...`: qel_read()'s arguments, or
# `options` alone.
stream_options <- function(dots) {
  given <- names(dots)
  if (length(dots) > 0 && (is.null(given) || any(!nzchar(given)))) {
    abort_argument("...", paste(
      "Arguments in `...` must be named limits or switches of qel_read(),",
      "such as `max_depth = 64`."))
  }
  unknown <- setdiff(given, c(option_names, "options"))
  if (length(unknown) > 0) {
    abort_argument("...", sprintf(
      "Unknown argument%s %s; `...` takes the limits and switches of qel_read().",
      if (length(unknown) > 1) "s" else "",
      paste0("`", unknown, "`", collapse = ", ")))
  }
  env <- list2env(dots)
  for (nm in setdiff(option_names, given)) {
    assign(nm, formals(qel_options)[[nm]], envir = env)
  }
  for (nm in option_names) assign(nm, eval(get(nm, envir = env)), envir = env)
  resolve_options(dots$options, env, given)
}

# Column names: the names of `fields` where given, else as qel_records()
# names them: a simple path after its last step (without "@"), any other
# expression after itself.
stream_columns <- function(fields) {
  if (!is.character(fields) || length(fields) == 0 || anyNA(fields) ||
      any(!nzchar(fields))) {
    abort_argument("fields", paste(
      "`fields` must be a character vector of XPath expressions such as",
      "\"@id\", \"title\" or \"link/@href\"."))
  }
  given <- names(fields)
  if (!is.null(given)) given[is.na(given)] <- ""
  enc2utf8(column_names(fields, given))
}

stream_bindings <- function(ns) {
  ns <- check_bindings(ns)
  list(prefix = names(ns) %||% character(), uri = unname(ns))
}

# The input as a reader of pieces: read() gives the next raw piece (empty at
# the end), close() releases what was opened here, size is the byte count
# when known (NA otherwise).
stream_input <- function(x, piece = 1048576L) {
  from_bytes <- function(bytes, utf8 = FALSE) {
    pos <- 0
    list(
      read = function() {
        if (pos >= length(bytes)) return(raw())
        end <- min(pos + piece, length(bytes))
        out <- bytes[(pos + 1):end]
        pos <<- end
        out
      },
      close = function() invisible(),
      size = length(bytes),
      utf8 = utf8
    )
  }
  from_connection <- function(con, close_it, size = NA_real_) {
    list(
      read = function() readBin(con, "raw", piece),
      close = function() if (close_it) close(con),
      size = size
    )
  }
  if (is.raw(x)) return(from_bytes(x))
  if (inherits(x, "connection")) {
    if (!isOpen(x)) {
      open(x, "rb")
      return(from_connection(x, TRUE))
    }
    if (identical(summary(x)$text, "text")) {
      abort_argument("x", paste(
        "The connection `x` is open in text mode; open it in binary mode",
        "(\"rb\") so that the parser sees the document's bytes unchanged."))
    }
    return(from_connection(x, FALSE))
  }
  if (!is.character(x) || length(x) != 1 || is.na(x)) {
    abort_argument("x", paste(
      "`x` must be a string of XML text, a file path, a connection or a",
      "raw vector;", "not", describe_value(x)))
  }
  if (is_xml_text(x)) {
    if (identical(Encoding(x), "bytes")) return(from_bytes(charToRaw(x)))
    return(from_bytes(charToRaw(enc2utf8(x)), utf8 = TRUE))
  }
  path <- check_path(x)
  from_connection(open_file(path), TRUE, size = file.size(path))
}

# Concatenates data frames of the same columns.
bind_frames <- function(frames, columns) {
  if (length(frames) == 1) return(frames[[1]])
  out <- lapply(seq_along(columns), function(j) {
    unlist(lapply(frames, function(f) f[[j]]), use.names = FALSE) %||%
      character()
  })
  names(out) <- columns
  n <- if (length(out) > 0) length(out[[1]]) else 0L
  structure(out, class = "data.frame", row.names = .set_row_names(n))
}

# Converts data frames of character columns by their types.  A guessed
# column is guessed on the first frame and keeps that type for the frames
# after it, so that the chunks of one stream agree.
chunk_typer <- function(types, call) {
  if (all(types == "character")) return(identity)
  function(df) {
    guessed <- names(types)[types == "guess"]
    for (name in guessed) types[[name]] <<- .Call(C_qel_guess_type, df[[name]])
    cols <- convert_columns(unclass(df), types, call = call)
    structure(cols, class = "data.frame", row.names = .set_row_names(nrow(df)))
  }
}

# A progress line on the console, redrawn at most twice a second.
stream_meter <- function(size) {
  last_draw <- 0
  function(read, records, final) {
    now <- proc.time()[["elapsed"]]
    if (!final && now - last_draw < 0.5) return(invisible())
    last_draw <<- now
    mb <- function(b) sprintf("%.1f MB", b / 1e6)
    of <- if (is.na(size)) "" else paste(" of", mb(size))
    cat(sprintf("\rqel_stream: %s%s read, %s records", mb(read), of,
                format(records, big.mark = ",", scientific = FALSE)),
        if (final) "\n", file = stderr(), sep = "")
    invisible()
  }
}
