#' Survey the structure of a document of any size
#'
#' `qel_paths()` lists every distinct element path and attribute path of
#' the input, in the order first seen, with how often each occurs, whether
#' it repeats under one parent (a one-to-many relation), how many had text,
#' the type its values read as and an example. It streams anything
#' [qel_read()] takes in constant memory, so it is the first thing to run
#' on an unknown 5 GB file; a document or node set is also accepted.
#'
#' Paths are written with names as in the input, prefixes included
#' (`/feed/entry/media:thumbnail`), attributes as `.../author/@id`. With
#' `record`, paths are relative to each record (the record itself is `.`,
#' its attributes `@id`) and only records are surveyed (as [qel_stream()]
#' selects them); for a node set, its nodes are the records (in
#' document order, each once).
#'
#' An element's value is its own text (not that of its child elements);
#' `type` is the narrowest [column type][qel_types] every non-empty value
#' reads as (only the first 256 bytes of a value are examined: a longer one
#' is character), `NA` for a path without values.
#'
#' @param x The input, as for [qel_read()]; or a document or node set.
#' @param ns `NULL`, or a named character vector binding the prefixes used
#'   in `record`.
#' @param record `NULL` to survey the whole document, or a record path as
#'   for [qel_stream()].
#' @param max_paths Most distinct paths; more is an error of class
#'   `qel_error_paths`, so that input with endless distinct names cannot
#'   take unbounded memory.
#' @param ... Limits and switches of [qel_read()].
#' @param timeout Seconds without a new byte, for input that can arrive
#'   slowly (a FIFO, a socket, a non-blocking connection), before the survey
#'   fails with a `qel_error_connection` saying the input stalled; R's
#'   `getOption("timeout")` by default. That error, like any failed read (a
#'   damaged compressed file), carries the survey of what was read before
#'   it in its field `paths`.
#' @return A data frame with columns `path`, `kind` (`"element"` or
#'   `"attribute"`), `count`, `max_per_parent` (above 1: the path repeats
#'   under one parent), `with_text` (how many had non-white-space text of
#'   their own; for attributes, non-white-space values), `type` and
#'   `example` (the first value, cut to 60 characters); with `record` also
#'   `max_per_record`. The attribute `records` holds the number of records
#'   surveyed. A streamed input is surveyed on a worker thread, which reads
#'   a file itself (decompressing gzip, bzip2 or xz there; R reads a
#'   connection, a FIFO, a raw vector or a string and hands its bytes over)
#'   and asks R to describe an encoding Expat does not know, as [qel_read()]
#'   does; `options(qelml.threads = FALSE)` surveys on R's thread alone,
#'   with the same result.
#'
#'   Printed, the survey is drawn as a tree, one line per path under its
#'   parent, with its count, the type of its values and, for a path that
#'   repeats under one parent, a mark `[1:n, max N]` (N is
#'   `max_per_parent`): each such path becomes a child table in
#'   [qel_tables()]. `print(x, n = )` shows at most `n` paths (40 by
#'   default) and says how many are left out; the object itself is an
#'   ordinary data frame with an extra class, so `as.data.frame()`,
#'   subsetting and `print.data.frame()` work as for any other.
#' @seealso [qel_tables()], which turns what the survey shows into linked
#'   tables.
#' @export
#' @examples
#' qel_paths('<set><a id="1"><k>x</k><k>y</k></a><a id="2"/></set>')
#' qel_paths('<set><a id="1"><k>x</k><k>y</k></a><a id="2"/></set>',
#'           record = "a")
#'
#' # A real file, as a tree; the data frame behind it
#' survey <- qel_paths(system.file("extdata", "articles.xml", package = "qelml"),
#'                     record = "article")
#' survey
#' print(survey, n = 8)
#' as.data.frame(survey)[1:3, c("path", "count", "max_per_parent")]
qel_paths <- function(x, ns = NULL, record = NULL, max_paths = 10000L, ...,
                      timeout = getOption("timeout")) {
  call <- sys.call()
  opts <- stream_options(list(...))
  opts$timeout <- check_timeout(timeout)
  if (!is.null(record)) check_record(record)
  ns <- check_bindings(ns)
  if (!is.numeric(max_paths) || length(max_paths) != 1 || is.na(max_paths) ||
      max_paths < 1 || max_paths != floor(max_paths) || max_paths > 1073741823) {
    abort_argument("max_paths", sprintf(
      "`max_paths` must be a whole number from 1 to 1073741823; not %s.",
      describe_value(max_paths)))
  }
  bindings <- stream_bindings(ns)
  records <- !is.null(record) || inherits(x, "qel_nodeset")
  if (inherits(x, c("qel_document", "qel_nodeset"))) {
    nodes <- if (inherits(x, "qel_nodeset") && is.null(record)) {
      document_order(x$doc, unique(x$nodes))
    } else if (!is.null(record)) {
      record_nodes(x, record, ns)
    }
    s <- .Call(C_qel_survey_new, NULL, records, character(), character(),
               as.double(max_paths), 0, opts)
    on.exit(.Call(C_qel_survey_free, s), add = TRUE)
    failed <- if (is.null(nodes)) {
      native(.Call(C_qel_survey_add, s, x$ptr, 0L))
    } else {
      native(.Call(C_qel_survey_add, s, nodes$doc$ptr, nodes$nodes))
    }
    if (!is.null(failed)) abort_paths(failed, max_paths, call)
  } else {
    input <- piece_reader(x, opts)
    on.exit(input$close(), add = TRUE)
    opts <- input$opts
    s <- .Call(C_qel_survey_new, if (is.null(record)) NULL else enc2utf8(record),
               FALSE, bindings$prefix, bindings$uri, as.double(max_paths), 0,
               opts)
    s <- made_or_abort(s, opts, call, "record")
    .Call(C_qel_survey_budget, s, xpath_budget())
    # Freeing the survey first stops and joins its worker thread, if any.
    on.exit(.Call(C_qel_survey_free, s), add = TRUE)
    # A failed read (a damaged compressed file, a stalled input) carries the
    # paths of what was read before it.
    read_failed <- function(cnd) {
      .Call(C_qel_tables_drain, s)
      cnd$paths <- paths_frame(.Call(C_qel_survey_result, s), records)
      stop(cnd)
    }
    # Parsed and surveyed on the record pipe: on a worker thread, which
    # reads a regular file itself (other input is read here and handed
    # over), or inline between these calls when threads are off.
    threads <- use_threads()
    direct <- !is.null(input$worker) &&
      .Call(C_qel_survey_start, s, input$worker, threads)
    if (!direct) .Call(C_qel_survey_start, s, NULL, threads)
    failed <- tryCatch(
      read_errors(.Call(C_qel_survey_pump, s,
                        if (direct) NULL else input$handle())),
      qel_error_connection = read_failed)
    if (!is.null(failed)) {
      if (isTRUE(failed$input_failed)) {
        read_failed(engine_condition(failed, opts, call, list()))
      }
      survey_failed(failed, opts, max_paths, call)
    }
  }
  paths_frame(.Call(C_qel_survey_result, s), records)
}

# A failed survey: too many paths (the survey stops itself, as cancelled),
# or what engine_condition() makes of any other failure, a record
# predicate's included.
survey_failed <- function(failed, opts, max_paths, call) {
  if (identical(failed$name, "QEL_ERR_CANCELLED") && is.na(failed$predicate)) {
    abort_paths(failed, max_paths, call)
  }
  stop(engine_condition(failed, opts, call, list(records = character())))
}

abort_paths <- function(failed, max_paths, call) {
  if (!identical(failed$name, "QEL_ERR_CANCELLED")) {
    stop(parse_condition(failed, NULL, call = call))
  }
  qel_abort(sprintf(paste(
    "The input has more than %s distinct element and attribute paths",
    "(`max_paths`); raise `max_paths` if that is expected, or choose",
    "`record` to survey only the records."),
    format(max_paths, big.mark = ",", scientific = FALSE)),
    "qel_error_paths", max_paths = max_paths, call = call)
}

survey_types <- c("logical", "integer", "double", "date", "datetime")

# The survey as a data frame, paths written out.
paths_frame <- function(sv, records) {
  n <- length(sv$kind)
  qname <- ifelse(nzchar(sv$prefix), paste0(sv$prefix, ":", sv$local),
                  sv$local)
  path <- character(n)
  for (i in seq_len(n)) {
    p <- sv$parent[[i]]
    step <- if (sv$kind[[i]] == 2L) paste0("@", qname[[i]]) else qname[[i]]
    path[[i]] <- if (is.na(p)) {
      if (records) "." else paste0("/", step)
    } else if (records && p == 0L) {
      step
    } else {
      paste0(path[[p + 1L]], "/", step)
    }
  }
  bits <- sv$types
  type <- rep(NA_character_, n)
  has <- !is.na(bits)
  type[has] <- "character"
  for (k in rev(seq_along(survey_types))) {
    on <- has & bitwAnd(bits, 2L^(k - 1L)) != 0
    type[on] <- survey_types[[k]]
  }
  out <- list(path = path,
              kind = c("element", "attribute")[sv$kind],
              count = sv$count, max_per_parent = sv$max_per_parent)
  if (records) out$max_per_record <- sv$max_per_record
  out$with_text <- sv$with_text
  out$type <- type
  out$example <- sv$example
  df <- structure(out, class = c("qel_paths", "data.frame"),
                  row.names = .set_row_names(n))
  attr(df, "records") <- if (records) sv$records else NA_real_
  df
}

# Printing: the survey as an indented tree.  Each path hangs under the path
# one step shorter (in a record survey, top-level steps under "."), in the
# order first seen; a path that repeats under one parent is marked with the
# most it holds there.

#' @param n For `print()`: the most paths shown.
#' @param unicode For `print()`: draw the tree with box-drawing characters
#'   (the default in a UTF-8 session) rather than ASCII.
#' @rdname qel_paths
#' @export
print.qel_paths <- function(x, n = 40L, unicode = l10n_info()[["UTF-8"]],
                            ...) {
  if (!all(c("path", "count", "max_per_parent") %in% names(x))) {
    # Columns were dropped: only the data frame is left to show.
    print(as.data.frame(x), ...)
    return(invisible(x))
  }
  cat(format_paths_tree(x, n = n, unicode = unicode), sep = "\n")
  invisible(x)
}

#' @rdname qel_paths
#' @export
as.data.frame.qel_paths <- function(x, ...) {
  class(x) <- "data.frame"
  x
}

format_paths_tree <- function(x, n = 40L, unicode = TRUE,
                              width = getOption("width", 80L)) {
  if (!is.numeric(n) || length(n) != 1 || is.na(n) || n < 0) {
    abort_argument("n", sprintf(
      "`n` must be a number of lines, 0 or more; not %s.", describe_value(n)))
  }
  path <- as.character(x$path)
  total <- length(path)
  records <- attr(x, "records")
  header <- sprintf("<qel_paths: %s %s%s>", format_count(total),
                    if (total == 1) "path" else "paths",
                    if (length(records) == 1 && !is.na(records)) {
                      sprintf(" in %s records", format_count(records))
                    } else "")
  if (total == 0) return(header)
  relative <- length(records) == 1 && !is.na(records)
  parent_path <- ifelse(grepl("/", path, fixed = TRUE),
                        sub("/[^/]*$", "", path), NA_character_)
  if (relative) parent_path[is.na(parent_path) & path != "."] <- "."
  parent_path[!is.na(parent_path) & !nzchar(parent_path)] <- NA_character_
  parent <- match(parent_path, path)
  step <- ifelse(is.na(parent), path, sub("^.*/", "", path))
  step[relative & path == "."] <- "."
  kids <- split(seq_len(total), factor(parent, levels = seq_len(total)))
  roots <- which(is.na(parent))

  sym <- if (isTRUE(unicode)) {
    c(mid = "\u251c\u2500\u2500 ", last = "\u2514\u2500\u2500 ",
      bar = "\u2502   ", none = "    ")
  } else {
    c(mid = "+-- ", last = "\\-- ", bar = "|   ", none = "    ")
  }
  order <- integer()
  prefix <- character()
  walk <- function(i, lead, mark) {
    order[[length(order) + 1L]] <<- i
    prefix[[length(prefix) + 1L]] <<- paste0(lead, mark)
    below <- kids[[i]]
    more <- if (identical(mark, "")) lead else
      paste0(lead, if (identical(mark, sym[["last"]])) sym[["none"]] else sym[["bar"]])
    for (k in seq_along(below)) {
      walk(below[[k]], more,
           if (k == length(below)) sym[["last"]] else sym[["mid"]])
    }
  }
  for (r in roots) walk(r, "", "")

  shown <- order[seq_len(min(length(order), n))]
  label <- paste0(prefix[seq_along(shown)], step[shown])
  label_w <- max(nchar(label, type = "width"), 4L)
  count <- format_count(x$count[shown])
  count_w <- max(nchar(count), 5L)
  type <- if ("type" %in% names(x)) x$type[shown] else rep(NA, length(shown))
  type <- ifelse(is.na(type), "", type)
  many <- x$max_per_parent[shown]
  rel <- ifelse(many > 1, sprintf("[1:n, max %s]", formatC(many, format = "d", big.mark = ",")), "")
  line <- paste0(label, strrep(" ", label_w - nchar(label, type = "width")),
                 "  ", formatC(count, width = count_w),
                 "  ", formatC(type, width = -9L, flag = "-"),
                 if (any(nzchar(rel))) paste0(" ", formatC(rel, width = -16L, flag = "-")) else "")
  if ("example" %in% names(x)) {
    ex <- x$example[shown]
    room <- width - nchar(line, type = "width") - 3L
    has <- !is.na(ex) & room >= 8L
    ex[has] <- encodeString(ex[has], quote = "\"")
    long <- has & nchar(ex, type = "width") > room
    ex[long] <- paste0(substr(ex[long], 1L, pmax(room[long] - 3L, 1L)), "...")
    line[has] <- paste0(line[has], "  ", ex[has])
  }
  line <- sub(" +$", "", line)
  out <- c(header, line[seq_along(shown)])
  left <- total - length(shown)
  if (left > 0) {
    out <- c(out, sprintf("# ... %s more %s not shown (print(x, n = %s) shows all)",
                          format_count(left), if (left == 1) "path" else "paths",
                          total))
  }
  out
}
