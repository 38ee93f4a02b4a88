#' Column types of record data frames
#'
#' [qel_records()] returns character columns unless asked for types. With
#' `types`, its columns are read by XML Schema's rules, in C over the whole
#' column:
#'
#' | type         | accepts                                             | R class   |
#' |--------------|-----------------------------------------------------|-----------|
#' | `"character"`| anything (the column is left as it is)              | character |
#' | `"integer"`  | `42`, `+7`, `-0012`, within R's integer range       | integer   |
#' | `"double"`   | `1.5`, `.5`, `5.`, `-1E-3`, `INF`, `-INF`, `NaN`    | numeric   |
#' | `"logical"`  | `true`, `false`, `1`, `0`                           | logical   |
#' | `"date"`     | `2024-02-29`, with an optional zone (`Z`, `+05:00`), which is dropped | Date |
#' | `"datetime"` | `2024-02-29T13:45:00`, optional fraction and zone; a space may stand for `T`; without zone the time is UTC; `24:00:00` is the next midnight | POSIXct (UTC) |
#' | `"guess"`    | the narrowest of the types above that every value reads as | |
#'
#' White space around a value is ignored, as XML Schema does. A missing or
#' empty value gives `NA` in every type but character (where `""` stays).
#' A value that does not read as its column's type also gives `NA`, with a
#' warning of class `qel_warning_type` naming the column, the rows and the
#' first few values. Guessing tries logical (the words `true` and `false`
#' only, so that a column of 0s and 1s stays a number), integer, double,
#' date, datetime and then character, and never warns; a column with no
#' values at all is guessed logical, as R does for an empty column.
#'
#' @name qel_types
#' @examples
#' d <- qel_read("<r><i n='1' p='2.5' ok='true' on='2024-02-29'/>
#'                   <i n='x' p='INF' ok='false' on='2024-03-01Z'/></r>")
#' qel_records(qel_find(d, "i"), c("@n", "@p", "@ok", "@on"),
#'             types = c(p = "double", ok = "logical", on = "date"))
#' qel_records(qel_find(d, "i"), c("@p", "@ok", "@on"), types = "guess")
NULL

column_types <- c("character", "integer", "double", "logical", "date",
                  "datetime", "guess")

# Checks `types` against the columns and gives the type of every column
# (character where none was asked for).
resolve_types <- function(types, columns) {
  wanted <- rep("character", length(columns))
  names(wanted) <- columns
  if (is.null(types)) return(wanted)
  usage <- paste(
    "`types` must be NULL, \"guess\", or a named character vector such as",
    "`c(price = \"double\", when = \"datetime\")`."
  )
  if (!is.character(types) || length(types) == 0 || anyNA(types)) {
    abort_argument("types", usage)
  }
  unknown <- setdiff(types, column_types)
  if (length(unknown) > 0) {
    abort_argument("types", sprintf(
      "Unknown column type %s; the types are %s.",
      paste0("\"", unknown, "\"", collapse = ", "),
      paste0("\"", column_types, "\"", collapse = ", ")
    ))
  }
  if (is.null(names(types))) {
    if (length(types) != 1) abort_argument("types", usage)
    wanted[] <- types
    return(wanted)
  }
  given <- names(types)
  if (any(!nzchar(given)) || anyDuplicated(given)) {
    abort_argument("types", "Every element of `types` must name a different column.")
  }
  missing <- setdiff(given, columns)
  if (length(missing) > 0) {
    abort_argument("types", sprintf(
      "`types` names %s, not among the columns (%s).",
      paste0("`", missing, "`", collapse = ", "),
      paste0("`", columns, "`", collapse = ", ")
    ))
  }
  wanted[given] <- types
  wanted
}

# Converts the character columns of a list by their resolved types, warning
# once per column about values that did not read.  A list column (of
# character vectors, one per row) is converted value by value and keeps its
# shape; its warning names the rows the values are in.  `offset` is added
# to the rows named.
convert_columns <- function(cols, types, call = NULL, offset = 0L) {
  for (name in names(cols)) {
    type <- types[[name]]
    if (identical(type, "character")) next
    x <- cols[[name]]
    many <- is.list(x)
    values <- if (many) unlist(x, use.names = FALSE) %||% character() else x
    if (identical(type, "guess")) {
      type <- .Call(C_qel_guess_type, values)
      if (identical(type, "character")) next
    }
    res <- .Call(C_qel_convert_column, values, type)
    value <- typed_column(res[[1]], type)
    bad <- res[[2]]
    if (length(bad) > 0) {
      rows <- if (many) value_rows(x)[bad] else bad
      warn_type(name, type, offset + rows, values[bad], call)
    }
    cols[[name]] <- if (many) regroup(value, x) else value
  }
  cols
}

# The row of each value of a list column.
value_rows <- function(x) as.double(rep.int(seq_along(x), lengths(x)))

# `values` (all those of the list column `like`, in order) grouped into a
# list column of the same shape.
regroup <- function(values, like) {
  groups <- factor(value_rows(like), levels = seq_along(like))
  unname(split(values, groups))
}

# A converted column with the class of its type.
typed_column <- function(value, type) {
  if (type == "date") {
    class(value) <- "Date"
  } else if (type == "datetime") {
    value <- structure(value, class = c("POSIXct", "POSIXt"), tzone = "UTC")
  }
  value
}

warn_type <- function(column, type, rows, values, call) {
  shown <- utils::head(seq_along(rows), 5)
  listed <- paste0("row ", format(rows[shown], scientific = FALSE), " \"",
                   cut_value(values[shown]), "\"", collapse = ", ")
  more <- if (length(rows) > 5) sprintf(" and %d more", length(rows) - 5) else ""
  message <- sprintf(
    "Column `%s`: %d value%s could not be read as %s and became NA: %s%s.",
    column, length(rows), if (length(rows) == 1) "" else "s", type, listed, more
  )
  cnd <- structure(
    class = c("qel_warning_type", "qel_warning", "warning", "condition"),
    list(message = message, call = call, column = column, type = type,
         rows = rows, values = values)
  )
  warning(cnd)
}

cut_value <- function(x, width = 40) {
  long <- nchar(x, type = "chars", allowNA = TRUE) > width
  long[is.na(long)] <- FALSE
  x[long] <- paste0(substr(x[long], 1, width - 3), "...")
  x
}
