#' Turn repeated records into a data frame
#'
#' `qel_records()` makes one row per node of `x` and one column per field,
#' the step that xml2 users usually write by hand with one
#' `xml_find_first()` per column. Each field is a short path from the
#' record node:
#'
#' * `"@id"`: the attribute `id` of the record;
#' * `"title"`: the text of the record's first child element `title`;
#' * `"author/name"`: the text of the first `name` child of the first
#'   `author` child;
#' * `"link/@href"`: the attribute `href` of the first `link` child;
#' * `"."`: the text of the record itself.
#'
#' Names are local names, matched in any namespace unless `ns` is given (it
#' applies to the element steps; attributes without prefix are in no
#' namespace). A record without the element or attribute gets `NA`; an
#' element that is present but empty gets `""`. Texts are those of
#' [qel_text()] (the element's whole text, nested elements included).
#'
#' Columns are character vectors unless `types` asks for others: see
#' [qel_types] for the types and how values are read. The work is done
#' column by column over all records at once, so a few hundred thousand
#' records take well under a second.
#'
#' @param x A node set of records, usually from [qel_find()].
#' @param fields A character vector of paths as above. Its names, where
#'   given, name the columns; otherwise a column is named after the last step
#'   of its path (without `@`).
#' @param ns `NULL` to match element names in any namespace, or a namespace
#'   URI (`NA` for no namespace).
#' @param trim `TRUE` to remove white space at both ends of texts and
#'   attribute values.
#' @param types `NULL` for character columns, `"guess"` to give every column
#'   the narrowest type all its values read as, or a named character vector
#'   of [column types][qel_types] (`"character"`, `"integer"`, `"double"`,
#'   `"logical"`, `"date"`, `"datetime"`, `"guess"`) for the columns named.
#'   Trimming applies before conversion.
#' @return A data frame with one row per node of `x`.
#' @export
#' @examples
#' cat_doc <- qel_read(system.file("extdata", "records.xml", package = "qelml"))
#' items <- qel_find(cat_doc, "item")
#' qel_records(items, c("@sku", stock = "@stock", "name", "price",
#'                      currency = "price/@currency", "note"))
#'
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' qel_records(qel_find(atom, "entry"),
#'             c("title", "updated", url = "link/@href", tag = "category/@term"))
#'
#' # Typed columns
#' qel_records(items, c("@sku", stock = "@stock", "price"),
#'             types = c(stock = "integer", price = "double"))
qel_records <- function(x, fields, ns = NULL, trim = FALSE, types = NULL) {
  x <- as_nodeset(x)
  if (!is.character(fields) || length(fields) == 0 || anyNA(fields)) {
    abort_argument("fields", paste(
      "`fields` must be a character vector of paths such as \"@id\",",
      "\"title\" or \"link/@href\"."))
  }
  ns <- check_ns(ns)
  check_bool(trim, "trim")
  paths <- lapply(fields, parse_field)
  cols <- names(fields)
  if (is.null(cols)) cols <- rep("", length(fields))
  unnamed <- !nzchar(cols)
  cols[unnamed] <- vapply(paths[unnamed], `[[`, character(1), "label")
  dup <- unique(cols[duplicated(cols)])
  if (length(dup) > 0) {
    abort_argument("fields", sprintf(paste(
      "Two fields would make the column %s; name the fields, e.g.",
      "`c(id = \"@id\", id_text = \"id\")`."),
      paste0("`", dup, "`", collapse = ", ")))
  }
  types <- resolve_types(types, cols)

  ptr <- x$doc$ptr
  records <- x$nodes
  # Fields often share leading steps ("author/name", "author/email"): each
  # element path is walked once for all records.
  walked <- new.env(parent = emptyenv())
  walk <- function(steps) {
    if (length(steps) == 0) return(records)
    key <- paste(steps, collapse = "/")
    if (is.null(walked[[key]])) {
      parents <- walk(steps[-length(steps)])
      walked[[key]] <- first_child(ptr, parents, steps[[length(steps)]], ns)
    }
    walked[[key]]
  }

  out <- lapply(paths, function(p) {
    nodes <- walk(p$elements)
    val <- if (is.null(p$attr)) {
      native(.Call(C_qel_text, ptr, nodes, TRUE))
    } else {
      native(.Call(C_qel_attr, ptr, nodes, p$attr, NULL))
    }
    if (trim) val <- trim_space(val)
    val
  })
  names(out) <- cols
  out <- convert_columns(out, types, call = sys.call())
  structure(out, class = "data.frame", row.names = .set_row_names(length(records)))
}

# For each node, its first child element passing the name test, or NA.
# One selection over all nodes, then each child is matched back to its
# parent: the first child of a node is the first selected node whose parent
# it is, since children come out grouped by parent in document order.
first_child <- function(ptr, nodes, name, ns) {
  kids <- native(.Call(C_qel_select, ptr, nodes, 1L, name, ns))
  if (length(kids) == 0) return(rep(NA_integer_, length(nodes)))
  kids[match(nodes, native(.Call(C_qel_parent, ptr, kids)))]
}

parse_field <- function(field) {
  bad <- function(why) {
    abort_argument("fields", sprintf("Field %s %s.", excerpt(field), why))
  }
  if (identical(field, ".")) {
    return(list(elements = character(), attr = NULL, label = "text"))
  }
  steps <- strsplit(field, "/", fixed = TRUE)[[1]]
  if (!nzchar(field) || any(!nzchar(steps)) || grepl("/$", field)) {
    bad("has an empty step")
  }
  last <- steps[[length(steps)]]
  attr <- NULL
  if (startsWith(last, "@")) {
    attr <- substring(last, 2)
    steps <- steps[-length(steps)]
    if (!nzchar(attr)) bad("names no attribute after \"@\"")
  }
  if (any(startsWith(steps, "@"))) {
    bad("has an attribute step before its end; \"@name\" must come last")
  }
  if (any(grepl(":", c(steps, attr), fixed = TRUE))) {
    bad("uses a prefix; write local names and give the namespace URI in `ns`")
  }
  list(
    elements = enc2utf8(steps),
    attr = if (is.null(attr)) NULL else enc2utf8(attr),
    label = if (is.null(attr)) last else attr
  )
}
