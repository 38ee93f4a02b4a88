#' Describe a child table
#'
#' `qel_table()` describes one table of [qel_tables()]: which elements give
#' its rows and which fields give its columns. `path` is a relative XPath
#' expression evaluated with each row of the parent table as context node;
#' every element it selects becomes one row, in document order, and the
#' `fields` are evaluated with that element as context node, exactly as
#' [qel_records()] evaluates them. `children` nest further tables the same
#' way.
#'
#' A `qel_table` prints as the R code that makes it, so a layout that
#' [qel_tables()] inferred can be pasted, edited and passed back.
#'
#' @param path A relative XPath expression selecting elements, such as
#'   `"author"` or `"authors/author"`. For the record table (the one given
#'   as `fields` to [qel_tables()]) it is the record path and is not used.
#' @param fields `NULL` (no columns) or a character vector of XPath
#'   expressions, named as for [qel_records()]. Column names may not start
#'   with `.`.
#' @param children A named list of `qel_table()`s: the tables whose rows
#'   belong to rows of this one. Table names must be unique across the whole
#'   layout.
#' @param types Column types, as for [qel_records()]; in [qel_tables()] a
#'   chunk where a value of a typed column does not read as its type
#'   delivers that column as character, with one `qel_warning_type`.
#' @param multiple `NULL`, or names of columns whose every match is kept: a
#'   list column of character vectors (typed when `types` asks).
#' @return An object of class `qel_table`.
#' @seealso [qel_tables()]
#' @export
#' @examples
#' qel_table("authors/author", c(name = "name", "@id"),
#'           children = list(affiliation = qel_table("affiliation", "@ref")))
qel_table <- function(path, fields = NULL, children = list(), types = NULL,
                      multiple = NULL) {
  if (!is.character(path) || length(path) != 1 || is.na(path) ||
      !nzchar(path)) {
    abort_argument("path", "`path` must be a single XPath expression such as \"author\".")
  }
  if (!is.null(fields) && (!is.character(fields) || anyNA(fields) ||
                           any(!nzchar(fields)))) {
    abort_argument("fields", paste(
      "`fields` must be NULL or a character vector of XPath expressions",
      "such as \"@id\", \"title\" or \"link/@href\"."))
  }
  if (!is.list(children) || inherits(children, "qel_table") ||
      (length(children) > 0 && (is.null(names(children)) ||
                                any(!nzchar(names(children))))) ||
      !all(vapply(children, inherits, logical(1), "qel_table"))) {
    abort_argument("children", paste(
      "`children` must be a named list of qel_table() objects, such as",
      "`list(author = qel_table(\"author\", \"name\"))`."))
  }
  if (!is.null(multiple) && (!is.character(multiple) || anyNA(multiple))) {
    abort_argument("multiple", "`multiple` must be NULL or a character vector of column names.")
  }
  structure(list(path = path, fields = fields, children = children,
                 types = types, multiple = multiple), class = "qel_table")
}

#' @export
format.qel_table <- function(x, ...) {
  table_code(x, 0L)
}

#' @export
print.qel_table <- function(x, ...) {
  cat(format(x), "\n", sep = "")
  ns <- attr(x, "ns")
  if (length(ns) > 0) {
    cat("# with ns = c(", paste0(names(ns), " = ", quote_str(ns),
                                 collapse = ", "), ")\n", sep = "")
  }
  invisible(x)
}

quote_str <- function(x) encodeString(x, quote = "\"")

# R code for a qel_table, indented by `level` steps.
table_code <- function(x, level) {
  pad <- strrep("  ", level + 1L)
  args <- quote_str(x$path)
  if (length(x$fields) > 0) {
    nm <- names(x$fields) %||% rep("", length(x$fields))
    items <- ifelse(nzchar(nm), paste0(backquote(nm), " = ",
                                       quote_str(x$fields)),
                    quote_str(x$fields))
    one_line <- paste0("fields = c(", paste(items, collapse = ", "), ")")
    args <- c(args, if (nchar(one_line) + nchar(pad) <= 72) one_line else
      paste0("fields = c(\n", pad, "  ",
             paste(items, collapse = paste0(",\n", pad, "  ")),
             "\n", pad, ")"))
  }
  if (length(x$children) > 0) {
    kids <- vapply(seq_along(x$children), function(i) {
      paste0(backquote(names(x$children)[[i]]), " = ",
             table_code(x$children[[i]], level + 2L))
    }, character(1))
    args <- c(args, paste0("children = list(\n", pad, "  ",
                           paste(kids, collapse = paste0(",\n", pad, "  ")),
                           "\n", pad, ")"))
  }
  if (!is.null(x$types) && !is.null(names(x$types))) {
    items <- paste0(backquote(names(x$types)), " = ", quote_str(x$types))
    one_line <- paste0("types = c(", paste(items, collapse = ", "), ")")
    args <- c(args, if (nchar(one_line) + nchar(pad) <= 72) one_line else
      paste0("types = c(\n", pad, "  ",
             paste(items, collapse = paste0(",\n", pad, "  ")),
             "\n", pad, ")"))
  } else if (!is.null(x$types)) {
    args <- c(args, paste0("types = ", paste(deparse(x$types), collapse = "")))
  }
  if (!is.null(x$multiple)) {
    args <- c(args, paste0("multiple = ",
                           paste(deparse(x$multiple), collapse = "")))
  }
  if (length(args) == 1) return(paste0("qel_table(", args, ")"))
  paste0("qel_table(", args[[1]], ",\n", pad,
         paste(args[-1], collapse = paste0(",\n", pad)), "\n",
         strrep("  ", level), ")")
}

backquote <- function(x) {
  plain <- grepl("^[A-Za-z][A-Za-z0-9_.]*$", x) & !x %in% c("if", "else",
    "repeat", "while", "function", "for", "next", "break", "TRUE", "FALSE",
    "NULL", "Inf", "NaN", "NA", "in")
  ifelse(plain, x, paste0("`", gsub("`", "\\\\`", x), "`"))
}

#' Turn nested records into linked tables in one pass
#'
#' `qel_tables()` reads records as [qel_stream()] does (streamed for files,
#' connections, raw vectors and text; a document or node set is also
#' accepted) and turns each one into a row of the table `records` and rows
#' of one further table per entry of `children`, at any depth, linked by
#' ids and optionally by natural keys. Everything is done in C: each record
#' is built into a small document, child tables are selected and fields
#' evaluated there by the XPath evaluator, and R receives data frames per
#' chunk, so memory stays flat whatever the size of the input.
#'
#' @section Columns:
#' Every table starts with `.id`, its row number over the whole input
#' (1-based, a double so that chunks agree). A child table then has
#' `.parent`, the `.id` of the row it belongs to in its parent table; then
#' the `key` columns (record fields copied into every descendant table, so
#' that tables also join on natural keys); then its own fields.
#'
#' @section Automatic tables:
#' With `fields = NULL` and no `children`, the layout is inferred
#' from the first `infer` records (every record of a document or node set)
#' and returned as the attribute `spec` of the result: a [qel_table()] that
#' prints as code to paste, edit and pass back as `fields`. The rules:
#'
#' * an element that occurs more than once under one parent in the sample
#'   becomes a child table, named after its local name; where an earlier
#'   table has that name, the name of its nearest ancestor that tells the
#'   two apart goes in front (`trackpoint` under `activity/track`,
#'   `lap_trackpoint` under `activity/lap/track`; the record counts as an
#'   ancestor by its name, or `record` where the record path gives none),
#'   and a number only where no ancestor does; any other element is
#'   flattened into its parent table's columns;
#' * every attribute gives a column, and every element with non-white-space
#'   text of its own gives a column holding its string value (for the row's
#'   own element, the column is named `text` in `records` and after the
#'   element in a child table); elements below an element that had text of
#'   its own wherever the sample saw it (mixed content, like `<i>` in a
#'   title), and their attributes, are part of that text and give no
#'   columns; below an element that lacked text of its own in some sampled
#'   records, they give columns as anywhere else;
#' * in a record where the element of such a text column has text of its
#'   own, the column holds its whole string value and nothing below it gives
#'   cells or child-table rows; where it has none, the cell is `NA` and what
#'   lies below it is placed on its own (in its columns, or in `.unplaced`).
#'   The layout passed back as `fields` evaluates each field as XPath, so
#'   there such a cell holds the element's string value;
#' * columns are named by their path relative to the table's element,
#'   local names joined with `_`, shortened to the shortest suffix that no
#'   other column's path ends with and that no `key` column is named:
#'   `issn` for `journal/issn`, but `id` for `@id` beside `author_id` for
#'   `author/@id`; a column of a child table that cannot be told from a
#'   `key` column so takes its element's name in front (`au_id` for `@id`
#'   in table `au` with `key = "id"`), and a numeric suffix is left only
#'   for paths alike as names (an attribute and a child element of one
#'   name);
#' * every column is typed as every value the sample gave it reads (see
#'   [qel_types]: logical, integer, double, date or datetime), and
#'   character where they do not, where an attribute was blank or where an
#'   element had elements below its text (mixed content); the types are
#'   part of the layout (`types` of each [qel_table()]), so that the layout
#'   passed back gives the same tables. A later value that does not read
#'   as its column's type is not lost: the column is delivered as character
#'   in that chunk (in the whole result without a callback), with one
#'   warning of class `qel_warning_type`. `types = "character"` gives
#'   all-text tables; a single other type applies to every column; named
#'   types replace the guessed types of those record columns;
#' * element steps are written by local name (matching in any namespace),
#'   except where one local name occurs in several namespaces at one path:
#'   there each step is pinned to its namespace (`q:item`, or
#'   `item[namespace-uri()='']` for no namespace), so that each gives columns
#'   of its own; attributes in a namespace are written with a prefix, one
#'   per namespace (two prefixes of one URI give one column); such prefixes
#'   are the input's where it has one (a new one such as `ns` otherwise) and
#'   are bound for the run (the attribute `ns` of `spec` lists such
#'   bindings; `ns` may bind the same prefix to the same URI, while binding
#'   it to another URI is an error that names it);
#' * a value that does not fit the inferred layout (an element that
#'   repeats where the sample had one, a path never seen in the sample, text
#'   where the sample had none) is never dropped: it goes into a table
#'   `.unplaced` with columns `.record` (the record's `.id`), `.table` and
#'   `.parent` (the row it stands under: the nearest row of any table whose
#'   element contains it, by table name and `.id`), `.position` (its
#'   element's number in document order within the record, the record's
#'   own element being 1; an attribute has its element's number), `path`
#'   (relative to the record) and `value`, and a warning of class
#'   `qel_warning_unplaced` says how many there were. So every attribute
#'   and every such text value of every record lands in exactly one cell,
#'   and values that belong together (the attributes of one element, a
#'   sequence of elements) can be put back together by `.position`.
#'   When an element whose text the sample never saw has text of its own,
#'   its whole string value is unplaced, and what lies below it gives no
#'   cells and no child-table rows in that record.
#'
#' What changed: automatic tables used to be all text unless `types` said
#' otherwise, with columns named by their whole path (`journal_issn`) and
#' tables and columns made unique by a number (`tag_1`); `types =
#' "character"` still gives text columns. `.unplaced` had only `.record`,
#' `path` and `value`.
#'
#' Inference stops at `max_paths` (10,000) distinct paths, as [qel_paths()]
#' does. When no record matches, the tables are empty and the layout is the
#' bare record (`qel_table(record)`), as explicit `fields` would give; a
#' warning of class `qel_warning_no_records` then lists in its message and
#' its field `names` the element names of the input nearest to the record
#' path (from the first 4 MB of a streamed input), so that a mistyped name
#' shows its likely fix. Empty or malformed input is the usual
#' `qel_parse_error`, with the tables of the records before the fault.
#'
#' @section Threads:
#' A streamed input is parsed, and its records turned into rows of the
#' tables, on a worker thread: a file is read there too (decompressed
#' there when it is gzip, bzip2 or xz), while a connection, a FIFO, a raw
#' vector or a string is read by R and its bytes handed over. Whole chunks
#' of records are handed over to R, which turns them into data frames and
#' calls `callback` while the worker goes on with the next records; so that
#' memory stays close to one chunk's, the worker gathers at most a third of
#' a chunk more before R is done with the last one. An encoding Expat does
#' not know (such as windows-1252 or Shift_JIS) is described by R when the
#' worker meets it, as in [qel_read()]. An interrupt stops the worker.
#' `options(qelml.threads = FALSE)` runs the same steps on R's thread alone,
#' with identical results.
#'
#' @section Failures lose nothing:
#' As in [qel_stream()], a malformed input or a tripped limit raises the
#' usual `qel_parse_error`; its field `tables` holds the tables of every
#' record completed before the fault (with a callback: of those not yet
#' delivered). A failed read (a damaged compressed file, bytes after the
#' compressed data, a broken connection) and a stalled input are errors of
#' class `qel_error_connection` that carry `tables` the same way, as does
#' [qel_stream()] with `multiple` its `records`. Limits apply per record,
#' and a record inside a record belongs to the outer one.
#'
#' @param x The input, as for [qel_stream()]: a file path (compressed files
#'   are decompressed on the fly), a connection, a raw vector, a string of
#'   XML text; or a document, or a node set.
#' @param record The record path, as for [qel_stream()]. For a node set it
#'   may be left out: the nodes are the records, taken in
#'   document order and each once (one inside another belongs to it).
#' @param fields `NULL` for automatic tables, a character vector of field
#'   expressions for the record table, or a [qel_table()] describing the
#'   record table with its children (as the `spec` attribute of an earlier
#'   result).
#' @param children A named list of [qel_table()]s: the child tables of
#'   `records`.
#' @param ns `NULL`, or a named character vector binding prefixes to
#'   namespace URIs.
#' @param key `NULL`, or names of record columns copied into every child
#'   table.
#' @param types Column types of the record table, as for [qel_records()];
#'   a single unnamed type such as `"guess"` applies to every table. For
#'   automatic tables, `NULL` types every column as its sampled values
#'   read and `"character"` gives all-text tables (see Automatic tables).
#'   A plain column of a given type whose values in a chunk do not all read
#'   as it (a blank value included) is delivered as character in that
#'   chunk, with one warning of class `qel_warning_type`: linked tables
#'   lose no value.
#' @param chunk Most records per call of `callback`.
#' @param callback `NULL` to return all tables, or a function called with a
#'   `qel_tables` of at most `chunk` records at a time (each child table
#'   holding the rows of those records).
#' @param ... Limits and switches of [qel_read()].
#' @param infer How many records automatic tables are inferred from.
#' @param progress Show bytes read and records so far on the console?
#' @param timeout Seconds without a new byte, for input that can arrive
#'   slowly (a FIFO, a socket, a non-blocking connection), before the run
#'   fails with a `qel_error_connection` saying the input stalled; R's
#'   `getOption("timeout")` by default.
#' @return A named list of data frames of class `qel_tables`: `records`,
#'   then one per child table (depth first), then `.unplaced` in automatic
#'   mode. With a callback, the number of rows of each table, invisibly.
#' @seealso [qel_paths()] to survey an unknown file first; [qel_stream()]
#'   for flat records.
#' @export
#' @examples
#' xml <- '<set>
#'   <article id="a1"><title>On <i>XML</i></title>
#'     <author><name>Ada</name><aff>X</aff><aff>Y</aff></author>
#'     <author><name>Bob</name></author></article>
#'   <article id="a2"><title>Tables</title></article>
#' </set>'
#' tabs <- qel_tables(xml, "article", c(id = "@id", "title"),
#'   children = list(author = qel_table("author", "name",
#'     children = list(aff = qel_table("aff", c(aff = "."))))),
#'   key = "id")
#' tabs
#' merge(tabs$records, tabs$author, by.x = ".id", by.y = ".parent")
#'
#' # Automatic
#' auto <- qel_tables(xml, "article")
#' attr(auto, "spec")
qel_tables <- function(x, record, fields = NULL, children = list(), ns = NULL,
                       key = NULL, types = NULL, chunk = 10000L,
                       callback = NULL, ..., infer = 1000L,
                       progress = interactive(),
                       timeout = getOption("timeout"), file_col = "file",
                       on_error = c("stop", "warn", "skip"),
                       lapply = base::lapply, out = NULL,
                       format = c("rds", "csv.gz", "parquet"), resume = FALSE,
                       batch = 32L, db = NULL) {
  call <- sys.call()
  # Many files, outputs or a database: see R/tables_files.R.
  if ((is.character(x) && length(x) != 1) || !is.null(out) || !is.null(db)) {
    return(tables_files(x, if (missing(record)) NULL else record, fields,
                        children, ns, key, types, chunk, callback, list(...),
                        infer,
                        timeout, file_col, on_error, lapply, out, format,
                        resume, batch, db, call))
  }
  opts <- stream_options(list(...))
  opts$timeout <- check_timeout(timeout)
  held <- inherits(x, c("qel_document", "qel_nodeset"))
  if (missing(record)) {
    if (!inherits(x, "qel_nodeset")) {
      abort_argument("record", "`record` is missing; give a record path such as \"record\".")
    }
    record <- NULL
  } else {
    check_record(record)
  }
  ns <- check_bindings(ns)
  check_chunk(chunk)
  if (!is.null(callback) && !is.function(callback)) {
    abort_argument("callback", "`callback` must be NULL or a function.")
  }
  check_bool(progress, "progress")
  if (!is.numeric(infer) || length(infer) != 1 || is.na(infer) ||
      infer < 1 || infer != floor(infer)) {
    abort_argument("infer", sprintf(
      "`infer` must be a positive whole number of records; not %s.",
      describe_value(infer)))
  }
  if (!is.null(key) && (!is.character(key) || anyNA(key))) {
    abort_argument("key", "`key` must be NULL or a character vector of record columns.")
  }
  auto <- is.null(fields) && length(children) == 0
  spec <- NULL
  seen <- character()
  if (!auto) {
    spec <- given_spec(record, fields, children, types)
    flat <- flatten_spec(spec, key, ns, types)
  }
  run <- list(record = record, ns = ns, opts = opts, chunk = chunk,
              callback = callback, call = call, progress = progress,
              label = "qel_tables")
  if (held) {
    nodes <- record_nodes(x, record, ns)
    if (auto) {
      survey <- survey_nodes(nodes, ns, 10000L, 0)
      if (survey$records == 0) seen <- document_names(nodes$doc)
      spec <- auto_types(infer_spec(survey, record %||% ".", key), types)
      ns <- merge_bindings(ns, attr(spec, "ns"))
      run$ns <- ns
      flat <- flatten_spec(spec, key, ns, NULL)
    }
    out <- run_tables(run, flat, auto, function(feed) feed(nodes), held = TRUE)
  } else {
    input <- piece_reader(x, opts)
    on.exit(input$close(), add = TRUE)
    opts <- input$opts
    run$opts <- opts
    kept <- list()
    if (auto) {
      sampled <- sample_records(input, record, ns, opts, infer, call,
                                keep = !input$rereadable)
      kept <- sampled$pieces
      seen <- sampled$names
      if (input$rereadable) input$restart()
      spec <- auto_types(infer_spec(sampled$survey, record, key), types)
      run$ns <- merge_bindings(ns, attr(spec, "ns"))
      flat <- flatten_spec(spec, key, run$ns, NULL)
    }
    failed <- if (auto && !input$rereadable) sampled$failed
    out <- run_tables(run, flat, auto, function(feed) feed(input, kept, failed),
                      held = FALSE, size = input$size)
  }
  if (auto && (if (is.null(callback)) nrow(out$records) else out[["records"]]) == 0) {
    warn_no_records(record, seen, call)
  }
  if (auto && is.null(callback)) attr(out, "spec") <- spec
  if (is.null(callback)) return(out)
  invisible(out)
}

# The types of an inferred layout: those guessed from the sample (NULL),
# one type for every column of every table ("character": all text), or
# named types of record columns in place of the guessed ones.
auto_types <- function(spec, types) {
  if (is.null(types)) return(spec)
  if (is.null(names(types))) {
    resolve_types(types, character())
    set_all <- function(tab) {
      tab$types <- if (identical(types, "character")) NULL else types
      tab$children <- lapply(tab$children, set_all)
      tab
    }
    return(set_all(spec))
  }
  cols <- if (length(spec$fields)) stream_columns(spec$fields) else character()
  wanted <- resolve_types(types, cols)
  guessed <- resolve_types(spec$types, cols)
  guessed[names(types)] <- types
  guessed <- guessed[guessed != "character"]
  spec$types <- if (length(guessed)) guessed
  spec
}

# The bindings of `ns` with those an inferred layout uses: a prefix bound
# the same in both is bound once; bound to two URIs, it is an error.
merge_bindings <- function(ns, inferred) {
  if (length(inferred) == 0) return(ns)
  both <- intersect(names(ns), names(inferred))
  clash <- both[ns[both] != inferred[both]]
  if (length(clash) > 0) {
    p <- clash[[1]]
    abort_argument("ns", sprintf(paste(
      "`ns` binds the prefix `%s` to \"%s\", but the inferred layout uses",
      "`%s` for \"%s\", as the input does; use another prefix for \"%s\"",
      "in `ns`."), p, ns[[p]], p, inferred[[p]], ns[[p]]))
  }
  c(ns, inferred[setdiff(names(inferred), names(ns))])
}

check_record <- function(record) {
  if (!is.character(record) || length(record) != 1 || is.na(record) ||
      !nzchar(record)) {
    abort_argument("record", paste(
      "`record` must be a single location path such as \"record\",",
      "\"//record\" or \"/dataset/record\"."))
  }
}

check_chunk <- function(chunk) {
  if (!is.numeric(chunk) || length(chunk) != 1 || is.na(chunk) ||
      chunk < 1 || chunk != floor(chunk) || chunk > .Machine$integer.max) {
    abort_argument("chunk", sprintf(
      "`chunk` must be a whole number from 1 to %d; not %s.",
      .Machine$integer.max, describe_value(chunk)))
  }
}

# `types` of qel_tables() for the record table: named types only (a single
# unnamed one applies to every table, see flatten_spec()).
record_types <- function(types) {
  if (is.null(types) || !is.null(names(types))) types else NULL
}

# The records of a document or node set: for a document the record path
# evaluated as XPath (a relative path at any depth), for a node set its
# nodes (or, with a record path, the matches within the node set's
# document).  Records are taken in document order, each once, so that the
# engine can tell a record inside one already taken by its position alone.
record_nodes <- function(x, record, ns) {
  set <- if (is.null(record)) as_nodeset(x) else
    qel_xpath(x, if (startsWith(record, "/")) record else paste0("//", record), ns)
  document_order(set$doc, unique(set$nodes))
}

# The table layout as a list of tables, parents before children: name,
# path, parent (0-based), fields, columns, types and multiple flags; plus
# the key fields' positions.  Every fault is a classed argument error.
flatten_spec <- function(spec, key, ns, types) {
  out <- list()
  all_types <- if (!is.null(types) && is.null(names(types)) &&
                   length(types) == 1) types else NULL
  walk <- function(tab, name, parent) {
    if (parent >= 0) check_child_path(tab$path, name, ns)
    fields <- tab$fields %||% character()
    cols <- if (length(fields) > 0) stream_columns(fields) else character()
    dotted <- cols[startsWith(cols, ".")]
    if (length(dotted) > 0) {
      abort_argument("fields", sprintf(
        "Column %s of table `%s` starts with `.`; such names are kept for `.id`, `.parent` and `.record`.",
        paste0("`", dotted, "`", collapse = ", "), name))
    }
    multiple <- tab$multiple %||% character()
    unknown <- setdiff(multiple, cols)
    if (length(unknown) > 0) {
      abort_argument("multiple", sprintf(
        "`multiple` names %s, not a column of table `%s` (%s).",
        paste0("`", unknown, "`", collapse = ", "), name,
        paste0("`", cols, "`", collapse = ", ")))
    }
    many <- cols %in% multiple
    for (i in seq_along(fields)) {
      prog <- field_program(enc2utf8(fields[[i]]), fields[[i]], ns)
      if (many[[i]] && !identical(attr(prog, "type"), 0L)) {
        abort_argument("multiple", sprintf(
          "Field `%s` of table `%s` does not select nodes, so it has no matches to keep; drop it from `multiple`.",
          cols[[i]], name))
      }
    }
    ttypes <- tab$types %||% all_types
    resolved <- resolve_types(ttypes, cols)
    out[[length(out) + 1L]] <<- list(
      name = name, path = tab$path, parent = parent,
      fields = enc2utf8(unname(fields)), columns = cols, types = resolved,
      multiple = many)
    me <- length(out) - 1L
    for (i in seq_along(tab$children)) {
      walk(tab$children[[i]], names(tab$children)[[i]], me)
    }
  }
  walk(spec, "records", -1L)
  names <- vapply(out, `[[`, character(1), "name")
  clash <- unique(names[duplicated(names) | names == ".unplaced"])
  if (length(clash) > 0) {
    abort_argument("children", sprintf(
      "Two tables are named %s; table names must be unique across the layout (and `records` is the record table).",
      paste0("`", clash, "`", collapse = ", ")))
  }
  rec_cols <- out[[1]]$columns
  missing_key <- setdiff(key, rec_cols)
  if (length(missing_key) > 0) {
    abort_argument("key", sprintf(
      "`key` names %s, not a field of the record table (%s).",
      paste0("`", missing_key, "`", collapse = ", "),
      if (length(rec_cols)) paste0("`", rec_cols, "`", collapse = ", ") else "none"))
  }
  multi_key <- intersect(key, rec_cols[out[[1]]$multiple])
  if (length(multi_key) > 0) {
    abort_argument("key", sprintf("Key %s keeps every match; a key must be a single value.",
                                  paste0("`", multi_key, "`", collapse = ", ")))
  }
  for (i in seq_along(out)[-1]) {
    clash <- intersect(key, out[[i]]$columns)
    if (length(clash) > 0) {
      abort_argument("key", sprintf(
        "Key %s is also a column of table `%s`; rename one of them.",
        paste0("`", clash, "`", collapse = ", "), out[[i]]$name))
    }
  }
  list(tables = out, key = key, key_index = match(key, rec_cols) - 1L)
}

check_child_path <- function(path, name, ns) {
  bad <- function(why) {
    abort_argument("children", sprintf("The path \"%s\" of table `%s` %s.",
                                       path, name, why))
  }
  if (grepl("^\\s*/", path)) bad("is absolute; child paths start from the parent row's element, e.g. \"author\"")
  # The last step, predicates removed.
  stripped <- path
  repeat {
    next_one <- gsub("\\[[^][]*\\]", "", stripped)
    if (identical(next_one, stripped)) break
    stripped <- next_one
  }
  last <- sub("^.*/", "", stripped)
  if (grepl("^\\s*(@|attribute::|text\\(\\)|comment\\(\\)|processing-instruction|namespace::)",
            last)) {
    bad("selects attributes or text; a child table's rows are elements")
  }
  prog <- tryCatch(xpath_program(enc2utf8(path), ns),
                   qel_error_xpath = function(e) bad(paste0(
                     "is not a valid XPath expression: ",
                     sub("^Invalid XPath expression: ", "", conditionMessage(e)))))
  if (!identical(attr(prog, "type"), 0L)) {
    bad("is not a node-set expression")
  }
  invisible(prog)
}

# A new engine reader of the tables; `mode` 1 with unplaced values, 2 for
# records that may nest (qel_records()).
new_tables <- function(record, flat, ns, opts, mode, call = NULL) {
  spec <- lapply(flat$tables, function(t) {
    list(if (t$parent < 0) NULL else enc2utf8(t$path), as.integer(max(t$parent, 0L)),
         t$fields, t$multiple)
  })
  bindings <- stream_bindings(ns)
  h <- .Call(C_qel_tables_new, if (is.null(record)) NULL else enc2utf8(record),
             spec, bindings$prefix, bindings$uri, as.integer(mode), opts,
             xpath_budget())
  made_or_abort(h, opts, call,
                argument = if (is.character(h) && startsWith(h, "record"))
                  "record" else "fields",
                classes = c("qel_error_xpath", "qel_error_argument"))
}

# Takes n held records as character tables (a list per table of columns,
# named), without types.
take_tables <- function(h, n, flat, unplaced) {
  raw <- .Call(C_qel_tables_take, h, n,
               lapply(flat$tables, `[[`, "multiple"),
               as.integer(flat$key_index), unplaced)
  for (i in seq_along(flat$tables)) {
    t <- flat$tables[[i]]
    names(raw[[i]]) <- c(".id", if (i > 1) c(".parent", flat$key),
                         t$columns)
  }
  if (unplaced) {
    last <- length(raw)
    un <- raw[[last]]
    tables <- vapply(flat$tables, `[[`, character(1), "name")
    raw[[last]] <- list(.record = un[[3]], .table = tables[un[[4]]],
                        .parent = un[[2]], .position = un[[5]],
                        path = un[[6]], value = un[[7]])
  }
  names(raw) <- c(vapply(flat$tables, `[[`, character(1), "name"),
                  if (unplaced) ".unplaced")
  raw
}

# Types per table, as qel_stream() types its chunks: a guessed column takes
# the type of the first chunk in which it has values, and a later chunk
# whose values do not read as that type delivers it as character, with a
# warning.  Key columns take the type their record column has in the chunk.
tables_typer <- function(flat, call) {
  typers <- lapply(flat$tables, function(t) {
    list(columns = t$columns, typer = chunk_typer(t$types, call, lenient = TRUE))
  })
  function(tabs) {
    for (i in seq_along(flat$tables)) {
      cols <- tabs[[i]]
      tp <- typers[[i]]
      if (length(tp$columns) > 0) {
        df <- structure(cols[tp$columns], class = "data.frame",
                        row.names = .set_row_names(length(cols[[1]])))
        cols[tp$columns] <- unclass(tp$typer(df))[tp$columns]
      }
      if (i > 1 && length(flat$key) > 0) {
        kt <- vapply(tabs[[1]][flat$key], column_type_of, "")
        names(kt) <- flat$key
        cols[flat$key] <- convert_table(cols[flat$key], kt, call)
      }
      tabs[[i]] <- cols
    }
    tabs
  }
}

column_type_of <- function(x) {
  if (inherits(x, "Date")) return("date")
  if (inherits(x, "POSIXct")) return("datetime")
  if (is.logical(x)) return("logical")
  if (is.integer(x)) return("integer")
  if (is.double(x)) return("double")
  "character"
}

# Converts character and list columns by their types.
convert_table <- function(cols, types, call) {
  cols[names(types)] <- convert_columns(cols[names(types)], types, call = call)
  cols
}

# Lists of columns into data frames of class qel_tables.
as_tables <- function(tabs) {
  out <- lapply(tabs, function(cols) {
    n <- length(cols[[1]])
    structure(cols, class = "data.frame", row.names = .set_row_names(n))
  })
  structure(out, class = "qel_tables")
}

# Concatenates the character chunks of every table.
bind_tables <- function(chunks) {
  if (length(chunks) == 1) return(chunks[[1]])
  first <- chunks[[1]]
  out <- first
  for (i in seq_along(first)) {
    for (j in seq_along(first[[i]])) {
      parts <- lapply(chunks, function(ch) ch[[i]][[j]])
      out[[i]][[j]] <- if (is.list(first[[i]][[j]])) {
        do.call(c, parts)
      } else {
        unlist(parts, use.names = FALSE) %||% first[[i]][[j]][0]
      }
    }
  }
  out
}

# Records the engine hands over at a time when a callback takes chunks; R
# gathers them into chunks.
piece_records <- 1000
# Records a hand-over of the tables' worker gathers at least, so that tiny
# chunks still travel in batches worth a hand-over.
least_handed <- 512L
# Cells in a delivered chunk above which its garbage is collected at once
# (a full collection then costs little beside making the chunk).
gc_cells <- 250000

# One run: make the reader, feed it (from held records or the input), and
# deliver tables; faults carry the tables completed before them.
run_tables <- function(run, flat, auto, source, held, size = NA_real_) {
  h <- new_tables(run$record, flat, run$ns, run$opts, if (auto) 1L else 0L,
                  run$call)
  # Freeing the reader first stops and joins its worker thread, if any.
  on.exit(.Call(C_qel_tables_free, h), add = TRUE)
  threads <- use_threads()
  typed <- tables_typer(flat, run$call)
  callback <- run$callback
  chunk <- run$chunk
  chunks <- list()
  counts <- NULL
  unplaced_n <- 0
  meter <- if (run$progress) stream_meter(size, run$label) else NULL
  take <- function(n) take_tables(h, n, flat, auto)
  note <- function(raw) {
    if (auto) unplaced_n <<- unplaced_n + length(raw[[length(raw)]][[1]])
    rows <- vapply(raw, function(t) length(t[[1]]), numeric(1))
    counts <<- if (is.null(counts)) rows else counts + rows
    raw
  }
  deliver <- function(raw) {
    note(raw)
    if (is.null(callback)) chunks[[length(chunks) + 1L]] <<- raw
    else callback(as_tables(typed(raw)))
  }
  # With a callback, the engine hands over small pieces of a chunk and R
  # gathers them, so that the engine never holds a whole chunk beside its R
  # copy: peak memory is one chunk in R, not two.
  pending <- list()
  pending_n <- 0
  drain <- function(final) {
    n <- .Call(C_qel_tables_count, h)[[1]]
    if (is.null(callback)) {
      if (n > 0) deliver(take(n))
      return(invisible())
    }
    while (n > 0) {
      k <- min(n, chunk - pending_n)
      pending[[length(pending) + 1L]] <<- take(k)
      pending_n <<- pending_n + k
      n <- n - k
      if (pending_n == chunk) flush()
    }
    if (final && pending_n > 0) flush()
  }
  flush <- function() {
    raw <- bind_tables(pending)
    pending <<- list()
    pending_n <<- 0
    cells <- sum(vapply(raw, function(t) length(t) * length(t[[1]]),
                        numeric(1)))
    deliver(raw)
    # A large chunk is garbage once the callback has returned: collect it
    # now, before the next one is gathered beside it, so the two never
    # count together in the process's peak.
    rm(raw)
    if (cells >= gc_cells) gc(verbose = FALSE)
  }
  fault <- function(failed) {
    # An interrupt during an evaluation stops the run as an interrupt.
    cnd <- engine_condition(failed, run$opts, run$call, lapply(
      stats::setNames(flat$tables, vapply(flat$tables, `[[`, "", "name")),
      function(t) stats::setNames(t$fields, t$columns)))
    partial <- note(bind_tables(c(pending, list(take(Inf)))))
    raw <- if (is.null(callback)) bind_tables(c(chunks, list(partial))) else partial
    cnd$tables <- as_tables(typed(raw))
    stop(cnd)
  }
  # A failed read (a damaged compressed file, a stalled input): the worker
  # is stopped, and every record completed before the fault goes with the
  # error, as with a parse error.
  read_failed <- function(cnd) {
    taken <- list()
    while (is.null(.Call(C_qel_tables_drain, h))) {
      taken[[length(taken) + 1L]] <- take(Inf)
    }
    partial <- note(bind_tables(c(pending, taken, list(take(Inf)))))
    raw <- if (is.null(callback)) bind_tables(c(chunks, list(partial))) else partial
    cnd$tables <- as_tables(typed(raw))
    stop(cnd)
  }
  feed <- if (held) {
    function(nodes) {
      failed <- native(.Call(C_qel_tables_add, h, nodes$doc$ptr, nodes$nodes))
      if (!is.null(failed)) fault(failed)
      drain(TRUE)
    }
  } else {
    function(input, kept = list(), failed = NULL) {
      want <- if (is.null(callback)) 65536 else min(chunk, piece_records)
      # With a worker: hand-overs of `want` records, at least least_handed;
      # the worker reads a regular file itself (from its start, so the
      # pieces sampled for automatic tables are not fed).
      # Without threads the same pipe runs inline, between these calls.
      settings <- as.double(c(if (is.null(callback)) 1 else want,
                              max(want, least_handed), threads))
      direct <- !is.null(input$worker) &&
        .Call(C_qel_tables_start, h, settings, input$worker)
      if (!direct) {
        # Pieces read before (the sample of automatic tables).
        for (piece in kept) {
          failed <- .Call(C_qel_tables_feed, h, piece, FALSE)
          drain(FALSE)
          if (!is.null(failed)) fault(failed)
        }
        # The sample met a read error: the tables end at the same fault.
        if (!is.null(failed)) read_failed(failed)
        .Call(C_qel_tables_start, h, settings, NULL)
      }
      handle <- if (direct) NULL else input$handle()
      # The rest of the input, pumped in C until records are ready.
      repeat {
        got <- tryCatch(
          read_errors(.Call(C_qel_tables_pump, h, handle)),
          qel_error_connection = read_failed)
        done <- !is.null(got)
        drain(FALSE)
        if (!is.null(meter)) {
          now <- .Call(C_qel_tables_count, h)
          meter(if (direct) now[[3]] else
                  .Call(C_qel_stream_input_bytes, handle),
                now[[2]], done)
        }
        if (is.list(got)) fault(got)
        if (done) break
      }
      drain(TRUE)
    }
  }
  source(feed)
  if (unplaced_n > 0) warn_unplaced(unplaced_n, run$call)
  if (!is.null(callback)) {
    out <- counts %||% setNames(numeric(length(flat$tables) + auto),
                                c(vapply(flat$tables, `[[`, "", "name"),
                                  if (auto) ".unplaced"))
    return(out)
  }
  raw <- if (length(chunks) == 0) take(Inf) else bind_tables(chunks)
  as_tables(typed(raw))
}

# Automatic tables without records: the element names the input showed,
# those nearest to the record path's last name first.
warn_no_records <- function(record, seen, call) {
  what <- if (is.null(record)) "The node set holds no elements" else
    sprintf("No element matched the record path \"%s\"", record)
  near <- character()
  if (length(seen) > 0 && !is.null(record)) {
    target <- record_name(record)
    dist <- drop(utils::adist(target, seen, ignore.case = TRUE))
    near <- utils::head(seen[order(dist, -startsWith(tolower(seen), tolower(target)))], 5)
  }
  cnd <- structure(
    class = c("qel_warning_no_records", "qel_warning", "warning", "condition"),
    list(message = paste0(what, "; the tables are empty.",
      if (length(near) > 0) paste0(" Elements of the input nearest to it: ",
        paste0("\"", near, "\"", collapse = ", "), ".")),
      call = call, record = record, names = near))
  warning(cnd)
}

# The last element name of a record path, prefix and predicates removed.
record_name <- function(record) {
  stripped <- record
  repeat {
    next_one <- gsub("\\[[^][]*\\]", "", stripped)
    if (identical(next_one, stripped)) break
    stripped <- next_one
  }
  last <- sub("^.*/", "", trimws(stripped))
  sub("^.*:", "", last)
}

# Distinct element names (as written) of a survey.
survey_names <- function(sv) {
  qname <- ifelse(nzchar(sv$prefix), paste0(sv$prefix, ":", sv$local), sv$local)
  unique(qname[sv$kind == 1L & nzchar(sv$local)])
}

# Element names of a held document.
document_names <- function(doc) {
  s <- .Call(C_qel_survey_new, NULL, FALSE, character(), character(),
             10000, 0, list())
  on.exit(.Call(C_qel_survey_free, s), add = TRUE)
  .Call(C_qel_survey_add, s, doc$ptr, 0L)
  survey_names(.Call(C_qel_survey_result, s))
}

warn_unplaced <- function(n, call) {
  cnd <- structure(
    class = c("qel_warning_unplaced", "qel_warning", "warning", "condition"),
    list(message = sprintf(paste(
      "%s value%s did not fit the inferred tables and went to `.unplaced`;",
      "pass an edited `attr(result, \"spec\")` as `fields` to place them."),
      format(n, big.mark = ",", scientific = FALSE), if (n == 1) "" else "s"),
      call = call, count = n))
  warning(cnd)
}

#' @export
print.qel_tables <- function(x, ...) {
  cat(sprintf("<qel_tables: %d table%s>\n", length(x),
              if (length(x) == 1) "" else "s"))
  if (length(x) == 0) return(invisible(x))
  nm <- names(x)
  rows <- vapply(x, nrow, integer(1))
  cols <- vapply(x, length, integer(1))
  lines <- sprintf("%-*s %s rows, %d columns", max(nchar(nm)), nm,
                   format(rows, big.mark = ","), cols)
  cat(paste0("  ", lines), sep = "\n")
  invisible(x)
}

# ---------------------------------------------------------------------------
# Inference
# ---------------------------------------------------------------------------

# Surveys the first `infer` records of a streamed input, keeping the pieces
# read so that the tables see them again.
sample_records <- function(input, record, ns, opts, infer, call, keep = TRUE) {
  bindings <- stream_bindings(ns)
  s <- made_or_abort(.Call(C_qel_survey_new, enc2utf8(record), TRUE,
                           bindings$prefix, bindings$uri, 10000,
                           as.double(infer), opts), opts, call, "record")
  on.exit(.Call(C_qel_survey_free, s), add = TRUE)
  # Until a record turns up, the first names_bytes bytes are also surveyed
  # whole, so that a record path that matches nothing can be told which
  # element names there are.
  names_of <- .Call(C_qel_survey_new, NULL, FALSE, character(), character(),
                    10000, 0, opts)
  names_fed <- 0
  drop_names <- function() {
    if (!is.null(names_of)) .Call(C_qel_survey_free, names_of)
    names_of <<- NULL
  }
  on.exit(drop_names(), add = TRUE)
  pieces <- list()
  failed <- NULL
  repeat {
    # A read error ends the sample; the tables meet it again (or, on input
    # that cannot be read twice, after the pieces kept) and report it with
    # the records before it.
    bytes <- tryCatch(input$read(s), qel_error_connection = function(e) e)
    if (inherits(bytes, "condition")) {
      failed <- bytes
      break
    }
    last <- length(bytes) == 0
    if (!last && keep) pieces[[length(pieces) + 1L]] <- bytes
    failed <- .Call(C_qel_survey_feed, s, bytes, last)
    res <- .Call(C_qel_survey_result, s)
    if (res$records > 0) drop_names()
    if (!is.null(names_of) && !last && names_fed < names_bytes) {
      names_fed <- names_fed + length(bytes)
      # A fault there only ends the gathering of names.
      if (!is.null(.Call(C_qel_survey_feed, names_of, bytes, FALSE))) {
        names_fed <- Inf
      }
    }
    if (!is.null(failed)) {
      if (identical(failed$name, "QEL_ERR_CANCELLED")) abort_paths(failed, 10000, call)
      # The tables meet the same fault and report it with what came before.
      break
    }
    if (last || res$records >= infer) break
  }
  names <- if (is.null(names_of)) character() else
    survey_names(.Call(C_qel_survey_result, names_of))
  # Only a read error is handed on: a fault of the sample's own parse is met
  # again by the tables.
  list(survey = .Call(C_qel_survey_result, s), pieces = pieces, names = names,
       failed = if (inherits(failed, "condition")) failed)
}

# Bytes of a sample without records surveyed for element names.
names_bytes <- 4194304

survey_nodes <- function(nodes, ns, max_paths, max_records) {
  s <- .Call(C_qel_survey_new, NULL, TRUE, character(), character(),
             as.double(max_paths), as.double(max_records), list())
  on.exit(.Call(C_qel_survey_free, s), add = TRUE)
  failed <- native(.Call(C_qel_survey_add, s, nodes$doc$ptr, nodes$nodes))
  if (!is.null(failed)) abort_paths(failed, max_paths, NULL)
  .Call(C_qel_survey_result, s)
}

# A qel_table inferred from a survey of records (path 0 the record): tables
# named after their element, columns after their shortest unique path, each
# column typed as its sampled values read (character where they did not
# all read as one type, or some were blank).  `key` names record columns
# that child tables also hold.
infer_spec <- function(sv, record, key = NULL) {
  n <- length(sv$kind)
  # No records: the bare record, as an explicit layout without fields.
  if (n == 0) return(qel_table(record))
  kids <- split(seq_len(n) - 1L, factor(sv$parent, levels = seq_len(n) - 1L))
  local <- sv$local
  ns <- character()
  # The prefix the layout binds to a namespace: the input's first prefix for
  # it, or a new one where the input has none or binds it to another.
  prefix_for <- function(uri, prefix) {
    if (identical(uri, xml_namespace)) return("xml")
    have <- names(ns)[ns == uri]
    if (length(have) > 0) return(have[[1]])
    base <- if (nzchar(prefix) && prefix != "xml") prefix else "ns"
    p <- base
    k <- 0L
    while (p %in% c(names(ns), "xml", "xmlns")) {
      k <- k + 1L
      p <- paste0(base, k)
    }
    ns[[p]] <<- uri
    p
  }
  attr_step <- function(a) {
    uri <- sv$uri[[a + 1L]]
    if (!nzchar(uri)) return(paste0("@", local[[a + 1L]]))
    paste0("@", prefix_for(uri, sv$prefix[[a + 1L]]), ":", local[[a + 1L]])
  }
  # An element step is its local name, matching any namespace, unless the
  # name occurs in several namespaces at one path: then each is pinned to
  # its own (a prefix, or no namespace).
  elem_step <- function(e, pinned) {
    if (!pinned) return(local[[e + 1L]])
    uri <- sv$uri[[e + 1L]]
    if (!nzchar(uri)) return(paste0(local[[e + 1L]], "[namespace-uri()='']"))
    paste0(prefix_for(uri, sv$prefix[[e + 1L]]), ":", local[[e + 1L]])
  }
  # The type every sampled value of the survey paths ids reads as.
  sampled_type <- function(ids, text) {
    bits <- sv$types[ids + 1L]
    bits <- bits[!is.na(bits)]
    if (length(bits) == 0) return("character")
    # A blank attribute value would be NA in any other type.
    if (!text && sum(sv$with_text[ids + 1L]) < sum(sv$count[ids + 1L])) {
      return("character")
    }
    all_bits <- Reduce(bitwAnd, bits)
    for (k in seq_along(survey_types)) {
      if (bitwAnd(all_bits, 2L^(k - 1L)) != 0) return(survey_types[[k]])
    }
    "character"
  }
  tables <- list()
  # trail: local names from below the record to the table's element.
  table_for <- function(top, path, trail) {
    fields <- character()
    steps <- list()
    types <- character()
    children <- list()
    add <- function(field, label, type) {
      fields[[length(fields) + 1L]] <<- field
      steps[[length(steps) + 1L]] <<- label
      types[[length(types) + 1L]] <<- type
    }
    # ids: the survey paths (written alike) that make one node of the
    # layout; what lies below them is merged, in first-seen order.
    visit <- function(ids, rel, label) {
      members <- sort(unlist(kids[as.character(ids)], use.names = FALSE))
      under <- function(step) if (nzchar(rel)) paste0(rel, "/", step) else step
      attrs <- members[sv$kind[members + 1L] == 2L]
      steps <- vapply(attrs, attr_step, character(1))
      for (g in unique(steps)) {
        group <- attrs[steps == g]
        add(under(g), c(label, local[[group[[1]] + 1L]]),
            sampled_type(group, FALSE))
      }
      els <- members[sv$kind[members + 1L] == 1L]
      with_text <- sum(sv$with_text[ids + 1L])
      if (with_text > 0) {
        # Mixed content (elements below the text) reads as character.
        add(if (nzchar(rel)) rel else ".", label,
            if (length(els) > 0) "character" else sampled_type(ids, TRUE))
        # Below an element that always had text of its own is mixed
        # content, part of that text; where it sometimes had none, what
        # lies below it gets columns of its own for those records.
        if (with_text >= sum(sv$count[ids + 1L])) return()
      }
      if (length(els) == 0) return()
      names_at <- local[els + 1L]
      spaces <- tapply(sv$uri[els + 1L], names_at, function(u) length(unique(u)))
      steps <- vapply(seq_along(els), function(k) {
        elem_step(els[[k]], spaces[[names_at[[k]]]] > 1)
      }, character(1))
      for (g in unique(steps)) {
        group <- els[steps == g]
        name <- local[[group[[1]] + 1L]]
        if (max(sv$max_per_parent[group + 1L]) > 1) {
          k <- length(children) + 1L
          children[[k]] <<- table_for(group, under(g), c(trail, label, name))
          names(children)[[k]] <<- name
        } else {
          visit(group, under(g), c(label, name))
        }
      }
    }
    visit(top, "", character())
    keep <- !duplicated(fields)
    fields <- fields[keep]
    steps <- steps[keep]
    types <- types[keep]
    own <- if (length(trail)) trail[[length(trail)]] else "text"
    names(fields) <- short_column_names(steps, own,
                                  if (length(trail)) key else character())
    names(types) <- names(fields)
    types <- types[types != "character"]
    tab <- qel_table(path, if (length(fields)) fields else NULL, children,
                     types = if (length(types)) types)
    tab$trail <- trail
    tab
  }
  spec <- table_for(0L, record, character())
  # The record's element name, where the record path gives one.
  top <- record_name(record %||% ".")
  if (!grepl("^[A-Za-z_][A-Za-z0-9_.-]*$", top)) top <- "record"
  spec <- name_tables(spec, top)
  if (length(ns) > 0) attr(spec, "ns") <- ns
  spec
}

# Column names of a table: each column's path (a vector of local names
# relative to the table's element; none for the element's own text, named
# `own`), shortened to its shortest suffix that no other column's path ends
# with and that no `key` column is named; a column that cannot be told
# apart so takes the table's element name in front, and a number last.
short_column_names <- function(steps, own, key) {
  n <- length(steps)
  # Every suffix of every path, as a key: a suffix is unique when only its
  # own column's path ends with it.
  suffixes <- lapply(steps, function(path) {
    vapply(seq_along(path), function(k) {
      paste(path[seq.int(length(path) - k + 1L, length(path))], collapse = "\001")
    }, character(1))
  })
  all_keys <- unlist(suffixes, use.names = FALSE)
  distinct <- unique(all_keys)
  times <- tabulate(match(all_keys, distinct), length(distinct))
  out <- character(n)
  for (i in seq_len(n)) {
    path <- steps[[i]]
    if (length(path) == 0) {
      out[[i]] <- own
      next
    }
    chosen <- NULL
    unique_at <- times[match(suffixes[[i]], distinct)] == 1L
    for (k in seq_along(path)) {
      name <- paste(path[seq.int(length(path) - k + 1L, length(path))],
                    collapse = "_")
      if (unique_at[[k]] && !name %in% key) {
        chosen <- name
        break
      }
    }
    if (is.null(chosen)) {
      chosen <- paste(path, collapse = "_")
      if (chosen %in% key || chosen == own) chosen <- paste(c(own, path), collapse = "_")
    }
    out[[i]] <- chosen
  }
  # Paths that are alike as names (an attribute and an element of one name)
  # are told apart by number.
  made <- make.unique(c(key, out), sep = "_")
  made[seq_len(n) + length(key)]
}

# Unique table names over a layout: an element's local name, or where an
# earlier table took it, the name of its nearest ancestor that tells the two
# apart in front (`lap_trackpoint`); a number only where none does.
name_tables <- function(spec, record_name) {
  taken <- c("records", ".unplaced")
  holders <- list()
  rename <- function(tab) {
    kids <- tab$children
    for (j in seq_along(kids)) {
      kid <- kids[[j]]
      trail <- c(record_name, kid$trail)
      name <- trail[[length(trail)]]
      chosen <- name
      if (chosen %in% taken) {
        chosen <- NULL
        # Ancestors from the nearest up, beside those of the table that
        # holds the name.
        mine <- rev(trail[-length(trail)])
        other <- rev(holders[[name]] %||% character())
        other <- other[-1]
        for (d in seq_along(mine)) {
          if (d <= length(other) && identical(mine[[d]], other[[d]])) next
          candidate <- paste(mine[[d]], name, sep = "_")
          if (!candidate %in% taken) {
            chosen <- candidate
            break
          }
        }
        if (is.null(chosen)) {
          made <- make.unique(c(taken, name), sep = "_")
          chosen <- made[[length(made)]]
        }
      } else {
        holders[[name]] <<- trail
      }
      taken <<- c(taken, chosen)
      names(kids)[[j]] <- chosen
      kid$trail <- NULL
      kids[[j]] <- rename(kid)
    }
    tab$children <- kids
    tab
  }
  spec <- rename(spec)
  spec$trail <- NULL
  spec
}

# ---------------------------------------------------------------------------
# Every match of a field: qel_records() and qel_stream() with `multiple`
# ---------------------------------------------------------------------------

multiple_spec <- function(fields, multiple, ns, types) {
  cols <- stream_columns(fields)
  tab <- qel_table(".", fields, multiple = multiple)
  flatten_spec(tab, NULL, ns, NULL)
}

# qel_records() with `multiple`: one table, every node a record.
records_multiple <- function(x, fields, multiple, ns, trim, types, call) {
  flat <- multiple_spec(fields, multiple, ns, types)
  h <- new_tables(NULL, flat, ns, list(), 2L)
  on.exit(.Call(C_qel_tables_free, h), add = TRUE)
  # A missing node (NA) is a record where nothing matches.
  there <- !is.na(x$nodes)
  failed <- native(.Call(C_qel_tables_add, h, x$doc$ptr, x$nodes[there]))
  if (!is.null(failed)) field_failure(failed, fields)
  cols <- take_tables(h, Inf, flat, FALSE)[[1]][-1]
  if (!all(there)) {
    cols <- lapply(cols, function(v) {
      out <- if (is.list(v)) rep(list(character()), length(there)) else
        rep(NA_character_, length(there))
      out[there] <- v
      out
    })
  }
  if (trim) {
    cols <- lapply(cols, function(v) if (is.list(v)) lapply(v, trim_space) else trim_space(v))
  }
  cols <- convert_table(cols, resolve_types(types, names(cols)), call)
  structure(cols, class = "data.frame", row.names = .set_row_names(length(x$nodes)))
}

# A field that failed on a record, reported as the XPath functions report
# it.  The engine's message is "table 1, field K: why".
field_failure <- function(failed, fields) {
  k <- as.integer(sub("^table [0-9]+, field ([0-9]+): .*$", "\\1",
                      failed$message))
  why <- sub("^table [0-9]+, field [0-9]+: ", "", failed$message)
  expr <- if (!is.na(k) && k <= length(fields)) fields[[k]] else NA_character_
  code <- switch(failed$name, QEL_ERR_CANCELLED = xpath_code_budget,
                 QEL_ERR_MEMORY = xpath_code_memory, NA_integer_)
  if (endsWith(why, "evaluation cancelled")) code <- xpath_code_cancelled
  xpath_failure(list(code = code, message = why, position = NA_real_), expr)
}

# qel_stream() with `multiple`: the record table of a streamed run.
stream_multiple <- function(x, record, fields, multiple, ns, chunk, callback,
                            dots, types, progress, timeout, call) {
  opts <- stream_options(dots)
  opts$timeout <- check_timeout(timeout)
  check_record(record)
  ns <- check_bindings(ns)
  check_chunk(chunk)
  if (!is.null(callback) && !is.function(callback)) {
    abort_argument("callback", "`callback` must be NULL or a function.")
  }
  check_bool(progress, "progress")
  flat <- multiple_spec(fields, multiple, ns, types)
  flat$tables[[1]]$types <- resolve_types(types, flat$tables[[1]]$columns)
  input <- piece_reader(x, opts)
  on.exit(input$close(), add = TRUE)
  opts <- input$opts
  strip <- function(tabs) {
    df <- tabs[[1]]
    df[[".id"]] <- NULL
    df
  }
  wrapped <- if (is.null(callback)) NULL else function(tabs) callback(strip(tabs))
  run <- list(record = record, ns = ns, opts = opts, chunk = chunk,
              callback = wrapped, call = call, progress = progress,
              label = "qel_stream")
  out <- withCallingHandlers(
    run_tables(run, flat, FALSE, function(feed) feed(input),
               held = FALSE, size = input$size),
    qel_error = function(e) {
      if (is.null(e$tables)) return()
      e$records <- strip(e$tables)
      e$tables <- NULL
      stop(e)
    },
    qel_error_connection = function(e) {
      if (is.null(e$tables)) return()
      e$records <- strip(e$tables)
      e$tables <- NULL
      stop(e)
    })
  if (is.null(callback)) return(strip(out))
  invisible(out[[1]])
}

check_multiple <- function(multiple, cols) {
  if (!is.character(multiple) || anyNA(multiple)) {
    abort_argument("multiple", "`multiple` must be NULL or a character vector of column names.")
  }
  unknown <- setdiff(multiple, cols)
  if (length(unknown) > 0) {
    abort_argument("multiple", sprintf(
      "`multiple` names %s, not among the columns (%s).",
      paste0("`", unknown, "`", collapse = ", "),
      paste0("`", cols, "`", collapse = ", ")))
  }
}

# The input as a reader of pieces for the table reader and the survey, on
# the streams' input: read(consumer) gives the next raw piece (empty at the
# end), the consumer's handle telling when the document is complete;
# handle() the input's handle, opened on first use; worker the path a
# worker thread may read itself (NULL unless the input is a file path);
# close() releases what was opened here; size is the byte count when known
# (NA otherwise); opts the options with the encoding the input implies.
piece_reader <- function(x, opts) {
  source <- input_source(x, opts)
  opened <- NULL
  input <- NULL
  handle <- function() {
    if (!is.null(input)) return(input)
    if (identical(source$kind, "path")) {
      input <<- read_errors(.Call(C_qel_stream_input, source$value,
                                  source$opts))
      # A path the package cannot open itself is read through a connection.
      if (is.null(input)) opened <<- open_file(source$value)
    }
    if (is.null(input)) {
      input <<- read_errors(.Call(C_qel_stream_input, opened %||% source$value,
                                  source$opts))
    }
    input
  }
  list(
    read = function(consumer = NULL) {
      read_errors(.Call(C_qel_tables_input_next, handle(), consumer))
    },
    close = function() {
      if (!is.null(input)) .Call(C_qel_stream_input_close, input)
      if (!is.null(opened)) close(opened)
      source$close()
    },
    # A regular file can be read again from its start (after the sample of
    # automatic tables) instead of keeping what was read.
    rereadable = identical(source$kind, "path") &&
      isTRUE(is_regular_file(source$value)),
    restart = function() {
      if (!is.null(input)) .Call(C_qel_stream_input_close, input)
      if (!is.null(opened)) close(opened)
      input <<- NULL
      opened <<- NULL
    },
    size = source$size,
    opts = source$opts,
    handle = handle,
    worker = if (identical(source$kind, "path")) source$value
  )
}
