# Conditions raised by qelml.
#
# Every error the package raises carries the class "qel_error", so a caller
# can catch all of them at once, plus one narrower class saying what went
# wrong; the table in ?qel_errors lists them all. Errors of the native
# routines (their messages start "qelml: ") get their class in native().

#' Errors raised by qelml
#'
#' Every error that qelml raises inherits from `"qel_error"` and from a
#' narrower class saying what went wrong, so that a caller can react to
#' one kind of failure without parsing messages. Parse failures inherit
#' from `"qel_parse_error"` as well, and their class names the engine
#' status. Every warning inherits from `"qel_warning"` and one narrower
#' class. The tables below list every class the package raises (a test
#' compares them with the code); where a class's fields may change between
#' versions, the help page of the function that raises it says more.
#'
#' | Class | Also inherits | Raised when | Fields |
#' |---|---|---|---|
#' | `qel_error_invalid_xml` | `qel_parse_error` | the input is not well-formed XML | see below |
#' | `qel_error_encoding` | `qel_parse_error` | the encoding is unknown or the bytes do not match it | see below |
#' | `qel_error_doctype` | `qel_parse_error` | a document type declaration was refused | see below |
#' | `qel_error_undefined_entity` | `qel_parse_error` | an entity reference cannot be expanded | see below |
#' | `qel_error_depth_limit` | `qel_parse_error` | elements nest deeper than `max_depth` | see below |
#' | `qel_error_node_limit` | `qel_parse_error` | the document has more nodes than `max_nodes` | see below |
#' | `qel_error_attr_limit` | `qel_parse_error` | an element has more attributes than `max_attrs` | see below |
#' | `qel_error_text_limit` | `qel_parse_error` | one text run is longer than `max_text` bytes | see below |
#' | `qel_error_memory_limit` | `qel_parse_error` | the document needs more than `max_memory` bytes | see below |
#' | `qel_error_memory` | `qel_parse_error` | the system refused memory | see below |
#' | `qel_error_invalid_argument`, `qel_error_cancelled`, `qel_error_internal` | `qel_parse_error` | should not happen from R; reported as they come | see below |
#' | `qel_error_argument` | | an argument of a function, or an entry of an option list, is unusable | `argument`: its name |
#' | `qel_error_input` | | `x` is neither XML text nor an existing file, or is a URL | `path` |
#' | `qel_error_connection` | | a connection cannot be read or written (not open, open in the wrong mode, a failed read or write) | `parent`: R's own condition, when there was one |
#' | `qel_error_released` | | a document saved in serialization format 2, which cannot carry its tree, was used | |
#' | `qel_error_restore` | | a saved document was damaged, cut short or forged (it holds what no parse can produce) and cannot be restored; the message names the fault | |
#' | `qel_error_handle` | | an object that should hold a document or node numbers was damaged (not a document handle, an invalid node reference) | |
#' | `qel_error_string_limit` | | a name or text is longer than the 2^31 - 1 bytes an R string can hold | |
#' | `qel_error_native` | | a native routine refused its arguments in another way (should not happen from R) | |
#' | `qel_error_serialize` | | a node cannot be written as XML | `index`, `name` |
#' | `qel_error_document` | | node sets of different documents were combined | |
#' | `qel_error_worker` | | in [qel_stream_files()] and [qel_tables()] over files, a file's result did not come back from its worker as it should (the worker was killed or failed, or the mapper lost, repeated or changed it) | `file` |
#' | `qel_error_output` | | in [qel_stream_files()] and [qel_tables()] with `out`, a worker could not write a file's output | `path`, `parent` |
#' | `qel_error_type` | `qel_error_db` | in [qel_tables()] with `db`, a value does not read as its column's type in the database; its file is rolled back | `file`, `table`, `field`, `value` |
#' | `qel_error_xpath` | sometimes `qel_error_argument` (a bad `record` or `fields` expression) | an XPath expression does not compile, holds bytes that are not text, or gives a value where a node set was asked for | `expr`, `position` (an offset into the expression, `NA` when it has none), `argument` |
#' | `qel_error_xpath_budget` | `qel_error_xpath` | an evaluation spent its work budget (`options(qelml.xpath_budget = )`); in every streaming verb, a field, table path or record predicate on a record | `expr`; in the streaming verbs `record` (its number), `table` and `field` (names; `NA` for a predicate), `line`, `column`, `byte_offset` |
#' | `qel_error_paths` | | [qel_paths()] or automatic [qel_tables()] met more distinct paths than `max_paths` | `max_paths` |
#'
#' A failure in the middle of a stream ([qel_stream()], [qel_tables()],
#' [qel_paths()]) keeps what was complete before it: the condition carries
#' `records` (or `tables`, or `paths`) besides the fields above.
#'
#' A parse error carries these fields besides its message:
#'
#' * `name`: the engine's symbolic status name, such as `"QEL_ERR_DEPTH_LIMIT"`.
#' * `code`: the status number (integer).
#' * `status`: the status in words, such as `"maximum nesting depth exceeded"`.
#' * `reason`: what the parser said at the point of failure, such as
#'   `"mismatched tag"`.
#' * `line`, `column`: where the failure was found, both counted from 1;
#'   `NA` when the failure has no position (a limit refused before reading).
#' * `byte_offset`: bytes of input before the failure, counted from 0; `NA`
#'   when unknown.
#' * `expat_code`: the error code of the Expat tokenizer, `NA` for failures
#'   that qelml itself detected (limits, refused features).
#'
#' Messages never echo long input whole: a string given where a file name
#' or a short value was expected is shown as a short excerpt followed by
#' its length.
#'
#' Warnings inherit from `"qel_warning"`:
#'
#' | Class | Raised when | Fields |
#' |---|---|---|
#' | `qel_warning_type` | a value of a typed column did not read as its type and became `NA` ([qel_types]); or, in a stream with a callback, a later chunk's values did not read as the type guessed from an earlier one and the column comes as character | `column`, `type`, `rows`, `values` |
#' | `qel_warning_file` | [qel_stream_files()] with `on_error = "warn"` left out a file that failed | `file` |
#' | `qel_warning_unplaced` | automatic [qel_tables()] put values the sample did not prepare for into `.unplaced` | `count` |
#' | `qel_warning_no_records` | automatic [qel_tables()] found no record | `record`, `names`: the input's element names nearest to it |
#'
#' @name qel_errors
#' @examples
#' # Catch one kind of refusal ...
#' deep <- paste0(strrep("<a>", 50), strrep("</a>", 50))
#' tryCatch(qel_read(deep, max_depth = 10),
#'   qel_error_depth_limit = function(e) c(e$line, e$column))
#'
#' # ... or every parse failure, and look at its fields
#' e <- tryCatch(qel_read("<a><b></a>"), qel_parse_error = function(e) e)
#' conditionMessage(e)
#' e[c("name", "line", "column", "reason")]
#'
#' # Every error is a qel_error
#' restored <- unserialize(serialize(qel_read("<a/>"), NULL, version = 2))
#' tryCatch(qel_text(restored), qel_error = function(e) class(e))
NULL

qel_abort <- function(message, class, ..., call = NULL) {
  cnd <- structure(
    class = c(class, "qel_error", "error", "condition"),
    list(message = message, call = call, ...)
  )
  stop(cnd)
}

abort_argument <- function(argument, message, call = NULL) {
  qel_abort(message, "qel_error_argument", argument = argument, call = call)
}

# The status limits and switches a user can change to accept a refused
# document; used to point at the argument in the message.
status_hint <- function(name, options) {
  limit <- switch(name,
    QEL_ERR_DEPTH_LIMIT = "max_depth",
    QEL_ERR_NODE_LIMIT = "max_nodes",
    QEL_ERR_ATTR_LIMIT = "max_attrs",
    QEL_ERR_TEXT_LIMIT = "max_text",
    QEL_ERR_MEMORY_LIMIT = "max_memory",
    NULL
  )
  if (!is.null(limit)) {
    value <- options[[limit]]
    return(sprintf(
      "The limit is `%s = %s`; raise it only for input you trust.",
      limit, format_number(value)
    ))
  }
  if (identical(name, "QEL_ERR_DOCTYPE")) {
    subset <- paste("n internal DTD subset (where entities are defined)",
                    "is refused whatever the options.")
    if (isTRUE(options$allow_doctype)) return(paste0("A", subset))
    return(paste0("A DOCTYPE needs `allow_doctype = TRUE`; a", subset))
  }
  NULL
}

format_number <- function(x) {
  if (is.null(x)) return("default")
  if (is.infinite(x)) return(if (x > 0) "Inf" else "-Inf")
  format(x, scientific = FALSE, big.mark = "")
}

# Turns the outcome list of the parse routines into a classed condition.
parse_condition <- function(res, options = NULL, call = NULL) {
  name <- res$name
  line <- res$line
  # The engine counts columns from 0 (as Expat does); people count from 1.
  has_pos <- isTRUE(line > 0)
  byte <- res$byte_offset
  if (!is.finite(byte) || byte >= 2^63) byte <- NA_real_
  reason <- res$message
  where <- if (has_pos) {
    sprintf("line %s, column %s: ", format_number(line),
            format_number(res$column + 1))
  } else {
    ""
  }
  detail <- if (nzchar(reason) && reason != "ok") reason else res$status
  msg <- paste0("Failed to parse XML: ", where, detail)
  hint <- status_hint(name, options)
  if (!is.null(hint)) msg <- paste0(msg, "\n", hint)

  status_class <- paste0("qel_error_", tolower(sub("^QEL_ERR_", "", name)))
  structure(
    class = c(status_class, "qel_parse_error", "qel_error", "error",
              "condition"),
    list(
      message = msg,
      call = call,
      name = name,
      code = as.integer(res$code),
      status = res$status,
      reason = reason,
      line = if (has_pos) line else NA_real_,
      column = if (has_pos) res$column + 1 else NA_real_,
      byte_offset = if (has_pos) byte else NA_real_,
      expat_code = as.integer(res$expat_code)
    )
  )
}

# The condition of a failed streaming run, from the engine's failure (the
# list rbind_failure() makes in C): every streaming verb builds its
# conditions here, so the same failure raises the same classes everywhere.
#
#   * reading or decoding the input failed: qel_error_connection;
#   * an evaluation stopped by an interrupt: the interrupt goes on;
#   * a field, path or record predicate ran out of its work budget:
#     qel_error_xpath_budget (a qel_error_xpath);
#   * anything else (a limit, malformed input): parse_condition()'s class.
#
# Where the engine says a record's evaluation failed, the condition has
# `record` (its number), `table` and `field` (names, NA where they do not
# apply).  `tables` names what the engine numbers: a list named by table of
# the field expressions, named by column.
engine_condition <- function(failed, opts, call, tables) {
  if (isTRUE(failed$input_failed)) {
    return(structure(
      class = c("qel_error_connection", "qel_error", "error", "condition"),
      list(message = paste0("Can't read the connection: ", failed$message, "."),
           call = call)))
  }
  code <- failed$xpath_code
  if (identical(code, as.double(xpath_code_cancelled))) raise_interrupt()
  site <- fault_site(failed, tables)
  if (identical(failed$name, "QEL_ERR_CANCELLED") &&
      identical(code, as.double(xpath_code_budget))) {
    what <- if (!is.na(site$field)) {
      sprintf("field `%s` (%s)%s", site$field, excerpt(site$expr),
              if (length(tables) > 1) sprintf(" of table `%s`", site$table)
              else "")
    } else if (!is.na(failed$predicate)) {
      sprintf("record predicate %s", format_number(failed$predicate))
    } else if (!is.na(site$table)) {
      sprintf("the path of table `%s`", site$table)
    } else {
      "a field or predicate"
    }
    cnd <- structure(
      class = c("qel_error_xpath_budget", "qel_error_xpath", "qel_error",
                "error", "condition"),
      list(
        message = paste0(
          "XPath work budget exhausted by ", what,
          if (!is.na(site$record)) paste0(" on record ",
                                          format_number(site$record)),
          " (line ", format_number(failed$line), "). Raise ",
          "`options(qelml.xpath_budget = )` only for expressions you trust."),
        call = call,
        line = failed$line,
        column = failed$column + 1,
        byte_offset = failed$byte_offset
      )
    )
  } else {
    cnd <- parse_condition(failed, opts, call = call)
  }
  if (!is.na(site$record) || !is.na(site$table)) {
    cnd$record <- site$record
    cnd$table <- site$table
    cnd$field <- site$field
  }
  cnd
}

# What a native constructor of a streaming run returned: its handle; a
# string, the message of an expression that does not compile (`argument`
# names the argument, `classes` the condition's classes); or an engine
# failure (a limit too small for the run to begin).
made_or_abort <- function(h, opts, call, argument,
                          classes = "qel_error_xpath") {
  if (is.character(h)) {
    qel_abort(paste0("Invalid expression: ", h, "."), classes,
              argument = argument)
  }
  if (is.list(h)) stop(engine_condition(h, opts, call, list()))
  h
}

# The record, table and field names of an engine failure.
fault_site <- function(failed, tables) {
  pick <- function(i, from) {
    if (!is.null(i) && !is.na(i) && i >= 1 && i <= length(from)) i else NA
  }
  t <- pick(failed$table, tables)
  f <- if (is.na(t)) NA else pick(failed$field, tables[[t]])
  list(
    record = if (is.null(failed$record)) NA_real_ else failed$record,
    table = if (is.na(t)) NA_character_ else names(tables)[[t]],
    field = if (is.na(f)) NA_character_ else names(tables[[t]])[[f]],
    expr = if (is.na(f)) NA_character_ else unname(tables[[t]][[f]])
  )
}

# Classes of the errors the native routines raise with their own texts.
native_classes <- c(
  "released and can no longer be used" = "qel_error_released",
  "could not be restored" = "qel_error_restore",
  "not a document handle" = "qel_error_handle",
  "invalid node reference" = "qel_error_handle",
  "too long to represent" = "qel_error_string_limit",
  "connection" = "qel_error_connection",
  "the input stalled" = "qel_error_connection",
  "limit `" = "qel_error_argument",
  "must hold at least one string" = "qel_error_argument",
  "expected a raw vector" = "qel_error_argument"
)

native_class <- function(message) {
  for (i in seq_along(native_classes)) {
    if (grepl(names(native_classes)[[i]], message, fixed = TRUE)) {
      return(native_classes[[i]])
    }
  }
  "qel_error_native"
}

# Evaluates a call of a native routine; an error it raises with a qelml
# text goes on as the same message with its class.
native <- function(expr) {
  withCallingHandlers(expr, error = function(e) {
    if (inherits(e, "qel_error")) return()
    msg <- conditionMessage(e)
    if (!startsWith(msg, "qelml: ")) return()
    fields <- list()
    cls <- native_class(msg)
    if (cls == "qel_error_argument") {
      key <- regmatches(msg, regexpr("(?<=`)[a-z_]+(?=`)", msg, perl = TRUE))
      fields$argument <- if (length(key) == 1) key else "x"
    }
    do.call(qel_abort, c(list(msg, cls), fields))
  })
}

# A string shown in a message: short ones whole, long ones as a marked
# excerpt with their length; line breaks and quotes are escaped.
excerpt <- function(x, keep = 40L) {
  n <- nchar(x, type = "chars", allowNA = TRUE)
  if (!is.na(n) && n <= keep + 10L) return(encodeString(x, quote = "\""))
  unit <- "characters"
  if (is.na(n)) {
    n <- nchar(x, type = "bytes")
    unit <- "bytes"
    x <- iconv(x, "UTF-8", "UTF-8", sub = "?")
    if (is.na(x)) return(sprintf("a string of %s bytes", format_count(n)))
  }
  sprintf("\"%s...\" (%s %s)", encodeString(substr(x, 1L, keep)),
          format_count(n), unit)
}

format_count <- function(n) format(n, big.mark = ",", scientific = FALSE)
