#' Turn repeated records into a data frame
#'
#' `qel_records()` makes one row per node of `x` and one column per field,
#' the step that xml2 users usually write by hand with one
#' `xml_find_first()` per column. Each field is an XPath expression
#' evaluated with the record as context node, exactly as [qel_xpath_chr()]
#' evaluates it:
#'
#' * `"@id"`: the attribute `id` (in no namespace) of the record;
#' * `"title"`: the text of the record's first child element `title`;
#' * `"author/name"`: the text of the first `name` child of an `author`
#'   child;
#' * `"link/@href"`: the attribute `href` of the first `link` child;
#' * `"."`: the text of the record itself;
#' * and any other expression: `"link[@rel='alternate']/@href"`,
#'   `"count(author)"`, `"ancestor::feed/@xml:lang"`,
#'   `"normalize-space(summary)"`.
#'
#' Element names without prefix match in any namespace; bind prefixes in
#' `ns` to pin one. A record where a path selects nothing gets `NA`; an
#' element that is present but empty gets `""`. Texts are XPath string
#' values (the element's whole text, nested elements included).
#'
#' Where XPath's rule differs from the short paths of earlier versions:
#' the value of `"a/b"` is the first `b`, in document order, under *any*
#' `a` child (earlier: only under the first `a`); `"@id"` is the attribute
#' `id` in no namespace (earlier, a prefixed `p:id` written first could be
#' taken). An invalid field is an error naming the field (earlier, fields
#' such as `"t[1]"` or `"t/text()"` silently gave columns of `NA`).
#'
#' Columns are character vectors unless `types` asks for others: see
#' [qel_types] for the types and how values are read. The work is done
#' in C, record by record, by the same code that [qel_tables()] and
#' [qel_stream()] use, so a few hundred thousand records take well under a
#' second and the three agree.
#'
#' @param x A node set of records, usually from [qel_find()] or
#'   [qel_xpath()].
#' @param fields A character vector of XPath expressions. Its names, where
#'   given, name the columns; otherwise a simple path names its column after
#'   its last step (without `@` or prefix) and any other expression after
#'   itself.
#' @param ns `NULL`, or a named character vector binding prefixes to
#'   namespace URIs, as in [qel_xpath()]. For code written for earlier
#'   versions, a single unnamed namespace URI (or `NA` for no namespace) is
#'   still accepted: it then restricts the element steps of simple paths
#'   such as `"author/name"` to that namespace.
#' @param trim `TRUE` to remove white space at both ends of texts and
#'   attribute values.
#' @param types `NULL` for character columns, `"guess"` to give every column
#'   the narrowest type all its values read as, or a named character vector
#'   of [column types][qel_types] (`"character"`, `"integer"`, `"double"`,
#'   `"logical"`, `"date"`, `"datetime"`, `"guess"`) for the columns named.
#'   Trimming applies before conversion.
#' @param multiple `NULL`, or names of columns (as named in the result)
#'   whose every match is kept: such a column is a list of character vectors
#'   (typed when `types` asks), `character(0)` where nothing matches. Their
#'   fields must select nodes; the values are the string values of the
#'   matches, in document order.
#' @return A data frame with one row per node of `x`.
#' @seealso [qel_xpath()] for the expression language.
#' @export
#' @examples
#' cat_doc <- qel_read(system.file("extdata", "records.xml", package = "qelml"))
#' items <- qel_find(cat_doc, "item")
#' qel_records(items, c("@sku", stock = "@stock", "name", "price",
#'                      currency = "price/@currency", "note"))
#'
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' qel_records(qel_find(atom, "entry"),
#'             c("title", "updated", url = "link/@href", tag = "category/@term",
#'               n_tags = "count(category)"))
#'
#' # Typed columns
#' qel_records(items, c("@sku", stock = "@stock", "price"),
#'             types = c(stock = "integer", price = "double"))
#'
#' # Every match: one list element per record
#' qel_records(qel_find(atom, "entry"), c("title", tag = "category/@term"),
#'             multiple = "tag")
qel_records <- function(x, fields, ns = NULL, trim = FALSE, types = NULL,
                        multiple = NULL) {
  x <- as_nodeset(x)
  if (!is.character(fields) || length(fields) == 0 || anyNA(fields)) {
    abort_argument("fields", paste(
      "`fields` must be a character vector of XPath expressions such as",
      "\"@id\", \"title\" or \"link/@href\"."))
  }
  check_bool(trim, "trim")
  if (anyNA(names(fields))) {
    abort_argument("fields", paste(
      "The names of `fields` are column names; a name is NA. Name every",
      "field, or leave a name empty (\"\") for the field's own label."))
  }
  legacy_ns <- NULL
  if (!is.null(ns) && is.null(names(ns))) {
    legacy_ns <- check_ns(ns)
    ns <- NULL
  }
  ns <- check_bindings(ns)
  fields <- utf8_exprs(fields, "fields")
  exprs <- vapply(fields, field_expr, character(1), legacy_ns = legacy_ns,
                  USE.NAMES = FALSE)
  cols <- column_names(fields, names(fields))
  types <- resolve_types(types, cols)
  # Compiled here first, so that a fault names the field as written.
  for (i in seq_along(fields)) field_program(exprs[[i]], fields[[i]], ns)
  # Every field on every record, by the record sink that qel_tables() uses
  # for documents and streams alike.
  if (!is.null(multiple)) check_multiple(multiple, cols)
  named <- exprs
  names(named) <- cols
  records_multiple(x, named, multiple, ns, trim, types, sys.call())
}


# Short paths: steps of names (the last may be @name), as earlier versions
# read them.
simple_path <- "^(\\.|@?[^/@:\\[\\]()*=<>!|$ '\"]+(/@?[^/@:\\[\\]()*=<>!|$ '\"]+)*)$"

field_label <- function(field) {
  if (identical(field, ".")) return("text")
  if (!grepl(simple_path, field, perl = TRUE)) return(field)
  steps <- strsplit(field, "/", fixed = TRUE)[[1]]
  sub("^@", "", steps[[length(steps)]])
}

# The columns of `fields`: the given names, else each field's label; two
# fields may not make the same column.
column_names <- function(fields, given) {
  cols <- given %||% rep("", length(fields))
  unnamed <- !nzchar(cols)
  cols[unnamed] <- vapply(fields[unnamed], field_label, character(1),
                          USE.NAMES = FALSE)
  dup <- unique(cols[duplicated(cols)])
  if (length(dup) > 0) {
    abort_argument("fields", sprintf(paste(
      "Two fields would make the column %s; name the fields, e.g.",
      "`c(id = \"@id\", id_text = \"id\")`."),
      paste0("`", dup, "`", collapse = ", ")))
  }
  cols
}

field_program <- function(expr, field, ns) {
  xpath_program(expr, ns, arg = "fields", field = field)
}

# With an unnamed namespace URI (or NA), the element steps of a short path
# are pinned to that namespace; other expressions must bind prefixes.
field_expr <- function(field, legacy_ns) {
  if (is.null(legacy_ns)) return(field)
  if (!grepl(simple_path, field, perl = TRUE) || identical(field, ".")) {
    if (identical(field, ".")) return(field)
    abort_argument("fields", sprintf(paste(
      "Field \"%s\" is not a simple path, so an unnamed `ns` cannot apply",
      "to it; bind a prefix instead, e.g. `ns = c(p = \"URI\")`, and write",
      "\"p:name\"."), field))
  }
  uri <- if (is.na(legacy_ns)) "" else legacy_ns
  if (grepl("'", uri, fixed = TRUE)) {
    abort_argument("ns", "A namespace URI with an apostrophe needs named bindings.")
  }
  steps <- strsplit(field, "/", fixed = TRUE)[[1]]
  # "." and ".." are the context and its parent, whatever their namespace.
  el <- !startsWith(steps, "@") & !steps %in% c(".", "..")
  steps[el] <- sprintf("*[local-name()='%s' and namespace-uri()='%s']",
                       steps[el], uri)
  paste(steps, collapse = "/")
}
