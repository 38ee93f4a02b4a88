#' Limits and switches for reading XML
#'
#' `qel_options()` checks and collects the limits and switches that
#' [qel_read()] applies. Every argument of `qel_options()` is also an
#' argument of [qel_read()] and [qel_read_result()], so most code never calls
#' it; build an option list once when several reads share the same settings.
#'
#' The defaults bound the work a hostile document can cause while accepting
#' any ordinary document. A limit is a whole number of at least 1, or `Inf`
#' for the largest value the engine supports. A value out of range is an
#' error of class `qel_error_argument` that names the argument.
#'
#' @param max_depth Deepest nesting of elements allowed; the root element is
#'   at depth 1. At most 4294967295.
#' @param max_nodes Most nodes a document may have: elements, text runs,
#'   comments and processing instructions. At most 2147483647 (also what
#'   `Inf` means).
#' @param max_attrs Most attributes on one element (namespace declarations
#'   do not count). At most 4294967295.
#' @param max_text Most bytes in one run of text (64 MiB by default).
#' @param max_memory Most bytes the parser's buffers, and separately the
#'   document's tables, may take (1 GiB by default). The parser's share
#'   includes what Expat holds beyond a working allowance of 256 KiB, such as
#'   a long comment, attribute value or tag name waiting to be complete, so
#'   one token larger than `max_memory` is refused (for budgets of 256 KiB
#'   and more; Expat keeps such a token twice).
#' @param allow_doctype Accept a document type declaration (`<!DOCTYPE>`)?
#'   Even when `TRUE`, a declaration with an internal subset (where entities
#'   are defined, as in "billion laughs" attacks) is refused.
#' @param comments Keep comments in the document?
#' @param pis Keep processing instructions in the document?
#' @param encoding `NULL` to let the document say what its encoding is (by
#'   its XML declaration or byte-order mark), or the name of an encoding
#'   that overrides it: `"UTF-8"`, `"UTF-16"`, `"ISO-8859-1"` or
#'   `"US-ASCII"`.
#' @return A list of class `"qel_options"`.
#' @seealso [qel_read()]
#' @export
#' @examples
#' strict <- qel_options(max_depth = 32, max_nodes = 1e5, comments = FALSE)
#' strict
#' doc <- qel_read("<a><!-- note --><b/></a>", options = strict)
#' qel_children(doc, elements = FALSE)
#'
#' # Out of range: the error names the argument
#' try(qel_options(max_depth = 0))
qel_options <- function(max_depth = 256, max_nodes = 1e7, max_attrs = 4096,
                        max_text = 64 * 1024^2, max_memory = 1024^3,
                        allow_doctype = FALSE, comments = TRUE, pis = TRUE,
                        encoding = NULL) {
  opts <- list(
    max_depth = check_limit(max_depth, "max_depth", 4294967295),
    max_nodes = check_limit(max_nodes, "max_nodes", 2147483647),
    max_attrs = check_limit(max_attrs, "max_attrs", 4294967295),
    max_text = check_limit(max_text, "max_text", 2^64, inclusive = FALSE),
    max_memory = check_limit(max_memory, "max_memory", 2^64,
                             inclusive = FALSE),
    allow_doctype = check_flag(allow_doctype, "allow_doctype"),
    comments = check_flag(comments, "comments"),
    pis = check_flag(pis, "pis")
  )
  if (!is.null(encoding)) {
    if (!is.character(encoding) || length(encoding) != 1 ||
        is.na(encoding) || !nzchar(encoding)) {
      abort_argument("encoding", sprintf(paste(
        "`encoding` must be NULL or the name of an encoding, such as",
        "\"UTF-8\"; not %s."), describe_value(encoding)))
    }
    opts$encoding <- encoding
  }
  structure(opts, class = "qel_options")
}

option_names <- c("max_depth", "max_nodes", "max_attrs", "max_text",
                  "max_memory", "allow_doctype", "comments", "pis",
                  "encoding")

check_limit <- function(value, arg, largest, inclusive = TRUE) {
  ok <- is.numeric(value) && length(value) == 1 && !is.na(value)
  if (ok && !is.infinite(value)) {
    ok <- value >= 1 && value == floor(value) &&
      (if (inclusive) value <= largest else value < largest)
  } else if (ok) {
    ok <- value > 0
  }
  if (!ok) {
    range <- if (inclusive) {
      sprintf("from 1 to %s", format_number(largest))
    } else {
      "of at least 1 and below 2^64"
    }
    abort_argument(arg, sprintf(
      "`%s` must be a whole number %s, or Inf; not %s.",
      arg, range, describe_value(value)
    ))
  }
  as.double(value)
}

check_flag <- function(value, arg) {
  if (!is.logical(value) || length(value) != 1 || is.na(value)) {
    abort_argument(arg, sprintf("`%s` must be TRUE or FALSE; not %s.",
                                arg, describe_value(value)))
  }
  value
}

describe_value <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.object(value) && !is.numeric(value) && !is.character(value) &&
      !is.logical(value)) {
    return(sprintf("an object of class %s", class(value)[[1]]))
  }
  if (length(value) != 1) {
    return(sprintf("a %s vector of length %d", typeof(value), length(value)))
  }
  if (is.character(value)) {
    if (is.na(value)) return("NA_character_")
    return(paste("the string", excerpt(value)))
  }
  if (is.double(value)) {
    if (is.nan(value)) return("NaN")
    if (is.na(value)) return("NA_real_")
    return(format_number(value))
  }
  if (is.integer(value)) {
    return(if (is.na(value)) "NA_integer_" else format_number(value))
  }
  if (is.logical(value)) return(as.character(value))
  sprintf("an object of type %s", typeof(value))
}

#' @export
print.qel_options <- function(x, ...) {
  cat("<qel_options>\n")
  vals <- vapply(x, function(v) {
    if (is.logical(v)) as.character(v)
    else if (is.numeric(v)) format_number(v)
    else encodeString(v, quote = "\"")
  }, character(1))
  if (is.null(x$encoding)) {
    vals <- c(vals, encoding = "NULL (as the document declares)")
  }
  width <- max(nchar(names(vals)))
  cat(sprintf("  %-*s %s\n", width, names(vals), vals), sep = "")
  invisible(x)
}

# Options for one read: either the list the caller built, or the individual
# arguments of the reading function, never both. A list is checked again
# entry by entry, since it may have been changed after qel_options() made it.
resolve_options <- function(options, env, supplied) {
  given <- intersect(supplied, option_names)
  if (is.null(options)) {
    return(do.call(qel_options, mget(option_names, envir = env)))
  }
  if (!inherits(options, "qel_options")) {
    abort_argument("options",
      "`options` must be NULL or a list made by qel_options().")
  }
  if (length(given) > 0) {
    abort_argument("options", sprintf(paste(
      "Give either `options` or individual limits and switches, not both",
      "(also given: %s)."), paste0("`", given, "`", collapse = ", ")))
  }
  check_options(options)
}

# The checks of qel_options() over an existing list: unknown, unnamed or
# repeated entries are refused, a bad value raises the error qel_options()
# raises for it, and absent entries take their defaults.
check_options <- function(options) {
  entries <- unclass(options)
  keys <- names(entries)
  if (is.null(keys)) keys <- rep("", length(entries))
  unknown <- keys[!keys %in% option_names]
  if (length(unknown) > 0) {
    shown <- ifelse(nzchar(unknown) & !is.na(unknown),
                    paste0("`", unknown, "`"), "an unnamed entry")
    abort_argument("options", sprintf(paste(
      "`options` has %s, which is not an option; the options are %s."),
      paste(unique(shown), collapse = ", "),
      paste0("`", option_names, "`", collapse = ", ")))
  }
  twice <- unique(keys[duplicated(keys)])
  if (length(twice) > 0) {
    abort_argument("options", sprintf("`options` gives %s more than once.",
      paste0("`", twice, "`", collapse = ", ")))
  }
  # An entry set to NULL is gone from the list, so only present ones count.
  do.call(qel_options, entries)
}
