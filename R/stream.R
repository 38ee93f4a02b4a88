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
#' `"record[@type='customer']"`.
#'
#' A record is an element that matches the path and its predicates and has
#' no ancestor that is a record; the tree equivalent of `"record[P]"` is
#' `qel_xpath(doc, "//record[P][not(ancestor::record[P])]")`. So a record
#' inside a record belongs to the outer one (it is part of the outer
#' record's fields), while an element that matches the path but fails the
#' predicates is not a record and does not hide the records inside it.
#'
#' @section Fields:
#' Fields are XPath expressions evaluated on each record exactly as
#' [qel_records()] evaluates them: `string()` of the result, `NA` where a
#' path selects nothing. Predicates on the record are XPath expressions
#' tested as `boolean()`. A predicate that depends on the record's position
#' among records is refused with an error of class `qel_error_xpath` naming
#' it: a number (`"record[1]"`), or `position()` or `last()` outside a
#' nested predicate (`"record[position() = 1]"`, `"record[last() > 1]"`);
#' inside a nested predicate they ask about that predicate's own nodes and
#' are fine (`"record[author[position() = 1]/@id = 'a']"`). A record's
#' ancestors are present with their names and attributes (not their other
#' children), so `"ancestor::dataset/@version"` and `"../@id"` work, while
#' `preceding::`, `following::` and the sibling axes see only the record
#' itself; a record inside an element that matched the path but failed the
#' predicates also sees that element's content before it.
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
#' `qel_error_xpath_budget` (a `qel_error_xpath`) whose message names the field
#' or predicate and the record (field `record`: its number), and that keeps
#' the records before it. `max_nodes` and `max_memory` apply to each record
#' (so a file of any size streams under the default budget, while one
#' runaway record is refused); content outside records is not kept and not
#' counted. A `max_memory` too small for the stream to begin is an error of
#' class `qel_error_memory_limit`.
#'
#' @section Two threads:
#' A worker thread reads the input (a file, decompressed there when it is
#' gzip, bzip2 or xz; a raw vector or string), parses it, builds the
#' records and evaluates their fields, while R turns the finished rows into
#' data frames and calls `callback`. At most two batches of rows exist at a
#' time: the one the worker fills and the one R converts. A connection or a
#' FIFO is read by R and its bytes handed to the worker. An interrupt stops
#' the worker within about a tenth of a second.
#' `options(qelml.threads = FALSE)` runs the same steps one after the other
#' on R's thread; the results are identical.
#'
#' @section Failures lose nothing:
#' When the input turns out malformed or a limit trips, the error is the
#' usual `qel_parse_error` (with `line`, `column` and `byte_offset`) and
#' carries the records completed before the fault in its field `records`, a
#' data frame. A failed read (a damaged compressed file, a broken
#' connection) and a stalled input (no new byte for `timeout` seconds) are
#' errors of class `qel_error_connection` that carry `records` the same
#' way. With a callback, every full chunk before the fault has already been
#' delivered and `records` holds the partial last chunk. Each chunk is taken
#' out of the stream before the callback is called, whether or not the
#' callback looks at it. An error raised by the callback stops the stream
#' and propagates unchanged.
#'
#' @param x The input, as for [qel_read()] and read the same way: a file
#'   path (compressed files are decompressed on the fly; a FIFO is read as
#'   its data arrives), a connection (an unopened one is left as it was
#'   given), a raw vector or a string of XML text (in the encoding R marks
#'   it with, else the one its declaration names).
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
#'   callback, a guessed column takes the type guessed on the first chunk in
#'   which it has a value (before that it is guessed per chunk, logical when
#'   empty), and later chunks are read as that type. A later chunk whose
#'   values do not read as that type delivers the column as character, with
#'   a warning of class `qel_warning_type` naming the column and the rows
#'   (counted over the whole stream), so no value is lost: a guessed
#'   column's type can differ between chunks. Warnings about values that do
#'   not read as a type given by name also count rows over the stream. A
#'   list column of `multiple` follows the same rule, by its values.
#' @param progress Show bytes read and records so far on the console?
#'   Defaults to `TRUE` only in interactive sessions.
#' @param timeout Seconds without a new byte, for input that can arrive
#'   slowly (a FIFO, a socket, a non-blocking connection), before the stream
#'   fails with a `qel_error_connection` saying the input stalled; R's
#'   `getOption("timeout")` by default.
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
                       progress = interactive(),
                       timeout = getOption("timeout"), multiple = NULL) {
  if (!is.null(multiple)) {
    check_multiple(multiple, stream_columns(fields))
    return(stream_multiple(x, record, fields, multiple, ns, chunk, callback,
                           list(...), types, progress, timeout, sys.call()))
  }
  opts <- stream_options(list(...))
  opts$timeout <- check_timeout(timeout)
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

  source <- input_source(x, opts)
  on.exit(source$close(), add = TRUE)
  meter <- if (progress) stream_meter(source$size) else NULL
  run_record_stream(source, record, fields, columns, bindings, chunk,
                    callback, typed, meter, sys.call())
}

# Errors of reading (R's, or the reader's) go on as qel_error_connection,
# with R's condition kept as `parent`; interrupts pass unchanged.
read_errors <- function(expr) {
  withCallingHandlers(native(native(expr)), error = function(e) {
    if (inherits(e, "qel_error")) return()
    qel_abort(paste0("Can't read the connection: ", conditionMessage(e)),
              "qel_error_connection", parent = e)
  })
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

# Concatenates data frames of the same columns.
bind_frames <- function(frames, columns) {
  if (length(frames) == 1) return(frames[[1]])
  out <- lapply(seq_along(columns), function(j) {
    parts <- lapply(frames, function(f) f[[j]])
    # A list column of `multiple` stays a list.
    if (length(parts) > 0 && is.list(parts[[1]])) return(do.call(c, parts))
    unlist(parts, use.names = FALSE) %||% character()
  })
  names(out) <- columns
  n <- if (length(out) > 0) length(out[[1]]) else 0L
  structure(out, class = "data.frame", row.names = .set_row_names(n))
}

# Converts data frames of character columns by their types.  A guessed
# column takes its type from the first frame in which it has a value; a
# later frame whose values do not read as that type delivers the column as
# character, with a warning, so no value is lost.  Warnings count rows over
# all frames so far.
chunk_typer <- function(types, call, lenient = FALSE) {
  if (all(types == "character")) return(identity)
  guessed <- names(types)[types == "guess"]
  # Lenient (linked tables): a column of a given type is checked as a
  # guessed one is, and a blank value does not read either, so that no
  # value is lost.
  checked <- if (lenient) names(types)[types != "character"] else guessed
  fixed <- types
  fixed[guessed] <- NA_character_
  seen <- 0L
  function(df) {
    cols <- unclass(df)
    use <- fixed
    for (name in checked) {
      x <- cols[[name]]
      # A list column is typed by its values, as one plain column.
      many <- is.list(x)
      # A list column of a given type is converted as given (misfits NA,
      # with convert_columns()'s warning); only guessed ones are checked.
      if (many && !name %in% guessed) next
      if (many) x <- unlist(cols[[name]], use.names = FALSE) %||% character()
      if (is.na(fixed[[name]])) {
        use[[name]] <- .Call(C_qel_guess_type, x)
        # Empty values are missing in every type but character.
        if (any(!is.na(x) & nzchar(trimws(x)))) fixed[[name]] <<- use[[name]]
      } else if (fixed[[name]] != "character") {
        res <- .Call(C_qel_convert_column, x, fixed[[name]])
        bad <- res[[2]]
        given <- !name %in% guessed
        if (given) {
          # A blank value reads as NA (not NaN), which would lose it.
          v <- res[[1]]
          bad <- sort(unique(c(bad, which(is.na(v) & !is.nan(v) & !is.na(x)))))
        } else {
          bad <- bad[!is.na(x[bad]) & nzchar(trimws(x[bad]))]
        }
        if (length(bad) > 0) {
          use[[name]] <- "character"
          rows <- if (many) value_rows(cols[[name]])[bad] else bad
          warn_type_change(name, fixed[[name]], seen + rows, x[bad], call,
                           guessed = !given)
        } else if (given) {
          # Converted once here; convert_columns() leaves it.
          value <- typed_column(res[[1]], fixed[[name]])
          cols[[name]] <- if (many) regroup(value, cols[[name]]) else value
          use[[name]] <- "character"
        }
      }
    }
    cols <- convert_columns(cols, use, call = call, offset = seen)
    seen <<- seen + nrow(df)
    structure(cols, class = "data.frame", row.names = .set_row_names(nrow(df)))
  }
}

warn_type_change <- function(column, type, rows, values, call,
                             guessed = TRUE) {
  shown <- utils::head(seq_along(rows), 5)
  listed <- paste0("row ", format(rows[shown], scientific = FALSE), " \"",
                   cut_value(values[shown]), "\"", collapse = ", ")
  more <- if (length(rows) > 5) sprintf(" and %d more", length(rows) - 5) else ""
  warning(structure(
    class = c("qel_warning_type", "qel_warning", "warning", "condition"),
    list(message = sprintf(paste(
      "Column `%s` %s, but %s",
      "do%s not read as %s: %s%s. This chunk delivers the column as",
      "character."), column,
      if (guessed) paste("was guessed", type, "from the first chunk with values")
      else paste("is read as", type),
      if (length(rows) == 1) "1 value" else paste(length(rows), "values"),
      if (length(rows) == 1) "es" else "", type, listed, more),
      call = call, column = column, type = "character", rows = rows,
      values = values)
  ))
}

# A progress line on the console, led by the name of the function that
# reads, redrawn at most twice a second.
stream_meter <- function(size, label = "qel_stream") {
  last_draw <- 0
  function(read, records, final) {
    now <- proc.time()[["elapsed"]]
    if (!final && now - last_draw < 0.5) return(invisible())
    last_draw <<- now
    mb <- function(b) sprintf("%.1f MB", b / 1e6)
    of <- if (is.na(size)) "" else paste(" of", mb(size))
    cat(sprintf("\r%s: %s%s read, %s records", label, mb(read), of,
                format(records, big.mark = ",", scientific = FALSE)),
        if (final) "\n", file = stderr(), sep = "")
    invisible()
  }
}
