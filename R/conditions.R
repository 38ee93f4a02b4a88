# Conditions raised by qelml.
#
# Every error the package raises itself carries the class "qel_error", so a
# caller can catch all of them at once, plus a narrower class saying what
# went wrong:
#
#   qel_error_argument   an argument of an R function was unusable
#   qel_error_input      the input could not be opened (no such file, a URL)
#   qel_parse_error      the document was refused; one further class per
#                        engine status, e.g. qel_error_depth_limit
#   qel_error_serialize  a node could not be written back out as XML
#   qel_error_document   two node sets from different documents were mixed

#' Errors raised by qelml
#'
#' Every error that qelml raises inherits from `"qel_error"`. Parse failures
#' inherit from `"qel_parse_error"` and from one class per engine status, so
#' that a caller can react to one kind of refusal without parsing messages.
#'
#' | Class | Raised when |
#' |---|---|
#' | `qel_error_invalid_xml` | the input is not well-formed XML |
#' | `qel_error_encoding` | the encoding is unknown or the bytes do not match it |
#' | `qel_error_doctype` | a document type declaration was refused |
#' | `qel_error_undefined_entity` | an entity reference cannot be expanded |
#' | `qel_error_depth_limit` | elements nest deeper than `max_depth` |
#' | `qel_error_node_limit` | the document has more nodes than `max_nodes` |
#' | `qel_error_attr_limit` | an element has more attributes than `max_attrs` |
#' | `qel_error_text_limit` | one text run is longer than `max_text` bytes |
#' | `qel_error_memory_limit` | the document needs more than `max_memory` bytes |
#' | `qel_error_memory` | the system refused memory |
#' | `qel_error_invalid_argument`, `qel_error_cancelled`, `qel_error_internal` | should not happen from R; reported as they come |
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
#' Other classes: `qel_error_argument` (an unusable argument; the field
#' `argument` names it), `qel_error_input` (a file that does not exist, a
#' URL), `qel_error_serialize` (a node that cannot be written as XML; fields
#' `index` and `name`), `qel_error_document` (node sets of different
#' documents combined).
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
  if (is.infinite(x)) return("Inf")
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
