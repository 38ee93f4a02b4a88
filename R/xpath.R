#' Select with XPath
#'
#' These verbs evaluate an XPath 1.0 expression with each node of `x` as the
#' context node. A document stands for its root element; absolute paths
#' (`"/feed/entry"`, `"//lat"`) start at the document itself.
#'
#' * `qel_xpath()`: the nodes selected from any node of `x`, each once, in
#'   document order. The expression must give a node set of elements, texts,
#'   comments or processing instructions; for attributes use
#'   `qel_xpath_chr()`.
#' * `qel_xpath_first()`: for each node of `x`, the first selected node in
#'   document order, or a missing node; same length as `x`.
#' * `qel_xpath_chr()`, `qel_xpath_num()`, `qel_xpath_lgl()`: for each node
#'   of `x`, XPath's `string()`, `number()` and `boolean()` of the result;
#'   same length as `x`. For a node set that is the string value of its first
#'   node (an attribute's value for `"@href"`, an element's whole text
#'   otherwise). A node set that selects nothing gives `NA` in
#'   `qel_xpath_chr()` and `qel_xpath_num()` (and `FALSE` in
#'   `qel_xpath_lgl()`, as XPath says); a missing node of `x` gives `NA`.
#'
#' The language is XPath 1.0 without variables, the `namespace::` axis,
#' `id()` and `lang()`: paths with all the other axes, predicates, unions,
#' the operators and the core function library.
#'
#' @section Names and namespaces:
#' An element name without prefix matches the local name in any namespace,
#' as [qel_find()] does, so a default namespace (an Atom feed, XHTML, SVG)
#' never hides elements: `"//entry/title"` works on a feed. To pin a
#' namespace, bind a prefix in `ns` and use it: `ns = c(atom =
#' "http://www.w3.org/2005/Atom")` and `"//atom:entry"`. The prefix `xml` is
#' always bound (to its own URI only); any other prefix that `ns` does not
#' bind is an error. `ns` can't bind `xmlns`, a name with a colon, or a
#' prefix to an empty URI.
#' An attribute name without prefix (`"@id"`) matches only an attribute in no
#' namespace, as XPath specifies; `"@xml:lang"` or a bound prefix reaches the
#' others. `name()` gives the name as written in the document, `local-name()`
#' and `namespace-uri()` its parts.
#'
#' @section Errors and limits:
#' A malformed expression is an error of class `qel_error_xpath` whose
#' `position` field is the 0-based offset of the fault and whose message
#' says what was expected there. Expressions longer than 65,536 bytes or
#' nested deeper than 256 levels are refused, and so is an expression
#' holding bytes that are not text. Each evaluation (one per node of `x`)
#' may spend a budget of work units, by default 500 million, settable with
#' `options(qelml.xpath_budget = )`: one unit per node visited and per value
#' compared, and one per 16 bytes of string work (string values gathered,
#' compared, searched, counted, copied or converted to numbers), so that
#' reading every text of a 1 GB document once costs about 67 million
#' units. Running out is an error of class `qel_error_xpath_budget` (also a
#' `qel_error_xpath`). An interrupt (Ctrl-C, Esc) stops an evaluation within
#' a fraction of a second, as R's own interrupt condition. Compiled
#' expressions are cached per expression and bindings, so a loop does not
#' recompile.
#'
#' @param x A document or node set.
#' @param expr An XPath expression, a single string.
#' @param ns `NULL`, or a named character vector binding prefixes to
#'   namespace URIs, such as `c(atom = "http://www.w3.org/2005/Atom")`.
#' @return `qel_xpath()` and `qel_xpath_first()`: a node set.
#'   `qel_xpath_chr()`: a character vector; `qel_xpath_num()`: a double
#'   vector; `qel_xpath_lgl()`: a logical vector; one element per node of
#'   `x`.
#' @seealso [qel_find()] and [qel_children()], the fast paths for selecting
#'   by name alone; [qel_records()], whose fields are XPath expressions.
#' @export
#' @examples
#' doc <- qel_read(paste0(
#'   "<orders>",
#'   "<order id='1' status='open'><item sku='A' qty='2'/><total>10.5</total></order>",
#'   "<order id='2' status='closed'><item sku='B' qty='1'/><item sku='A' qty='5'/>",
#'   "<total>42</total></order>",
#'   "</orders>"))
#' # As with xml2::xml_find_all(doc, "//order[total > 20]")
#' qel_xpath(doc, "//order[total > 20]")
#' orders <- qel_xpath(doc, "order")
#' qel_xpath_chr(orders, "@status")
#' qel_xpath_num(orders, "sum(item/@qty)")
#' qel_xpath_lgl(orders, "item/@sku = 'B'")
#' qel_xpath_first(orders, "item[@sku = 'A']")
#'
#' # A default namespace does not hide elements; prefixes pin it
#' atom <- qel_read(system.file("extdata", "atom.xml", package = "qelml"))
#' qel_xpath_chr(qel_xpath(atom, "//entry"), "title")
#' qel_xpath_num(atom, "count(//a:entry)",
#'               ns = c(a = "http://www.w3.org/2005/Atom"))
qel_xpath <- function(x, expr, ns = NULL) {
  x <- as_nodeset(x)
  prog <- xpath_program(expr, ns)
  need_nodeset(prog, expr, "qel_xpath")
  new_nodeset(x$doc, xpath_run(x, prog, 0L, expr))
}

#' @rdname qel_xpath
#' @export
qel_xpath_first <- function(x, expr, ns = NULL) {
  x <- as_nodeset(x)
  prog <- xpath_program(expr, ns)
  need_nodeset(prog, expr, "qel_xpath_first")
  new_nodeset(x$doc, xpath_run(x, prog, 1L, expr))
}

#' @rdname qel_xpath
#' @export
qel_xpath_chr <- function(x, expr, ns = NULL) {
  x <- as_nodeset(x)
  xpath_run(x, xpath_program(expr, ns), 2L, expr)
}

#' @rdname qel_xpath
#' @export
qel_xpath_num <- function(x, expr, ns = NULL) {
  x <- as_nodeset(x)
  xpath_run(x, xpath_program(expr, ns), 3L, expr)
}

#' @rdname qel_xpath
#' @export
qel_xpath_lgl <- function(x, expr, ns = NULL) {
  x <- as_nodeset(x)
  xpath_run(x, xpath_program(expr, ns), 4L, expr)
}

# Compiled programs by expression and bindings.  Programs are immutable, so
# sharing them between calls is safe; the cache is emptied when it grows
# past a few hundred entries, which only costs recompiling.
xpath_cache <- new.env(parent = emptyenv())
xpath_cache_max <- 500L

xpath_types <- c("node set", "number", "string", "boolean")

check_expr <- function(expr, arg = "expr") {
  if (!is.character(expr) || length(expr) != 1 || is.na(expr)) {
    abort_argument(arg, sprintf(
      "`%s` must be a single XPath expression (a string); not %s.",
      arg, describe_value(expr)))
  }
  utf8 <- as_utf8(expr)
  if (is.na(utf8)) {
    qel_abort(sprintf(paste(
      "Invalid XPath expression %s: it holds bytes that are not text in",
      "its encoding."), excerpt(iconv(expr, "", "UTF-8", sub = "byte"))),
      "qel_error_xpath", expr = expr, position = NA_real_)
  }
  utf8
}

# Expressions (record fields, a record path) in UTF-8, names kept; one
# with bytes that are not text is refused as a malformed expression.
utf8_exprs <- function(x, arg) {
  utf8 <- vapply(x, as_utf8, character(1), USE.NAMES = FALSE)
  bad <- which(is.na(utf8) & !is.na(x))
  if (length(bad) > 0) {
    shown <- iconv(x[[bad[1]]], "", "UTF-8", sub = "byte")
    what <- if (identical(arg, "record")) "The record path" else "Field"
    qel_abort(sprintf(paste(
      "%s %s is not a valid XPath expression: it holds bytes that are",
      "not text in its encoding."), what, excerpt(shown)),
      c("qel_error_xpath", "qel_error_argument"), expr = shown,
      position = NA_real_, argument = arg)
  }
  x[] <- utf8
  x
}

# A string in UTF-8, or NA when its bytes are not text in its declared
# encoding (enc2utf8() would turn such a byte into "<ff>").
as_utf8 <- function(x) {
  enc <- Encoding(x)
  if (enc == "bytes") return(NA_character_)
  if (enc == "latin1") return(enc2utf8(x))
  if (enc == "UTF-8" || isTRUE(l10n_info()[["UTF-8"]])) {
    return(if (validUTF8(x)) x else NA_character_)
  }
  iconv(x, "", "UTF-8")
}

check_bindings <- function(ns, arg = "ns") {
  if (is.null(ns) || (is.character(ns) && length(ns) == 0)) {
    return(character())
  }
  nm <- names(ns)
  if (!is.character(ns) || anyNA(ns) || is.null(nm) || anyNA(nm) ||
      !all(nzchar(nm)) || anyDuplicated(nm)) {
    abort_argument(arg, sprintf(paste(
      "`%s` must be NULL or a named character vector binding prefixes to",
      "namespace URIs, such as c(atom = \"http://www.w3.org/2005/Atom\");",
      "not %s."), arg, describe_value(ns)))
  }
  uris <- vapply(unname(ns), as_utf8, character(1), USE.NAMES = FALSE)
  prefixes <- vapply(nm, as_utf8, character(1), USE.NAMES = FALSE)
  bad <- binding_fault(prefixes, uris)
  if (!is.null(bad)) {
    abort_argument(arg, sprintf("`%s` can't bind %s: %s.", arg,
                                excerpt(nm[[bad$at]]), bad$why))
  }
  structure(uris, names = prefixes)
}

xml_namespace <- "http://www.w3.org/XML/1998/namespace"

# The first binding that no document could declare, as list(at, why), or
# NULL: a prefix must be a name without a colon, other than xmlns, and
# bound to a URI that is not empty; xml is bound to its own URI already.
binding_fault <- function(prefixes, uris) {
  ncname <- "^[\\p{L}_][\\p{L}\\p{N}\\p{M}._-]*$"
  for (i in seq_along(prefixes)) {
    p <- prefixes[[i]]
    u <- uris[[i]]
    why <- if (is.na(p) || is.na(u)) {
      "its prefix or URI holds bytes that are not text"
    } else if (!grepl(ncname, p, perl = TRUE)) {
      "a prefix must be an XML name without a colon"
    } else if (identical(p, "xmlns")) {
      "the prefix xmlns is reserved for namespace declarations"
    } else if (identical(p, "xml") && !identical(u, xml_namespace)) {
      sprintf("the prefix xml is always bound to %s", xml_namespace)
    } else if (!nzchar(u)) {
      "a prefix needs a namespace URI that is not empty"
    }
    if (!is.null(why)) return(list(at = i, why = why))
  }
  NULL
}

xpath_program <- function(expr, ns, arg = "expr", field = NULL) {
  expr <- check_expr(expr, arg)
  ns <- check_bindings(ns)
  # Each part led by its length in bytes, so no expression or binding can
  # spell another call's key.
  parts <- c(expr, names(ns), ns)
  key <- paste0(c("x", nchar(parts, type = "bytes")), collapse = " ")
  key <- paste0(key, ":", paste(parts, collapse = ""))
  # Environment names hold at most 10,000 bytes; longer keys go uncached.
  cacheable <- nchar(key, type = "bytes") <= 9000L
  prog <- if (cacheable) xpath_cache[[key]]
  if (!is.null(prog)) return(prog)
  res <- .Call(C_qel_xpath_compile, expr, names(ns) %||% character(),
               unname(ns))
  if (is.list(res)) xpath_failure(res, expr, field)
  if (!cacheable) return(res)
  if (length(xpath_cache) >= xpath_cache_max) {
    rm(list = ls(xpath_cache, all.names = TRUE), envir = xpath_cache)
  }
  assign(key, res, envir = xpath_cache)
  res
}

`%||%` <- function(a, b) if (is.null(a)) b else a

xpath_budget <- function() {
  b <- getOption("qelml.xpath_budget")
  if (is.null(b)) return(0)
  if (!is.numeric(b) || length(b) != 1 || is.na(b) || b < 1) {
    abort_argument("qelml.xpath_budget", sprintf(
      "The option `qelml.xpath_budget` must be a positive number; not %s.",
      describe_value(b)))
  }
  as.double(b)
}

need_nodeset <- function(prog, expr, verb) {
  type <- attr(prog, "type")
  if (!identical(type, 0L)) {
    qel_abort(sprintf(paste0(
      "`%s` gives a %s, not a node set; use qel_xpath_chr(), ",
      "qel_xpath_num() or qel_xpath_lgl() for such results."),
      expr, xpath_types[type + 1L]), "qel_error_xpath", expr = expr,
      position = NA_real_)
  }
}

xpath_run <- function(x, prog, mode, expr) {
  res <- native(.Call(C_qel_xpath_eval, x$doc$ptr, x$nodes, prog, mode,
                      xpath_budget()))
  if (is.list(res)) xpath_failure(res, expr)
  res
}

# Codes of the engine's XPath failures (and the binding's own 100).
xpath_code_budget <- 7L
xpath_code_memory <- 8L
xpath_code_cancelled <- 10L
xpath_code_attributes <- 100L

# The evaluator stopped for a user interrupt, which it consumed: raised
# again as R raises one, a condition of class "interrupt" for handlers,
# then back to the top level.
raise_interrupt <- function() {
  signalCondition(structure(class = c("interrupt", "condition"), list()))
  invokeRestart("abort")
}

xpath_failure <- function(res, expr, field = NULL) {
  code <- res$code
  if (identical(code, xpath_code_cancelled)) raise_interrupt()
  if (identical(code, xpath_code_budget)) {
    qel_abort(sprintf(paste0(
      "XPath %s stopped: its %s. Raise `options(qelml.xpath_budget = )` ",
      "only for expressions you trust."), excerpt(expr), res$message),
      c("qel_error_xpath_budget", "qel_error_xpath"), expr = expr,
      position = NA_real_)
  }
  if (identical(code, xpath_code_memory)) {
    qel_abort("Out of memory while evaluating an XPath expression.",
              "qel_error_memory")
  }
  if (identical(code, xpath_code_attributes)) {
    qel_abort(sprintf(paste0(
      "%s selects attributes, which a node set cannot hold; use ",
      "qel_xpath_chr() for their values."), excerpt(expr)), "qel_error_xpath",
      expr = expr, position = NA_real_)
  }
  pos <- res$position
  # A caret under the fault where the expression fits a line; long input
  # is shown as an excerpt (the message then gives the position alone).
  msg <- if (nchar(expr, type = "bytes") <= 200) {
    sprintf("Invalid XPath expression: %s.\n  %s\n  %s^", res$message,
            expr, strrep(" ", xpath_column(expr, pos)))
  } else {
    sprintf("Invalid XPath expression %s: %s.", excerpt(expr), res$message)
  }
  if (!is.null(field)) {
    msg <- sprintf("Field %s is not a valid XPath expression: %s.",
                   excerpt(field), res$message)
  }
  classes <- if (is.null(field)) "qel_error_xpath" else
    c("qel_error_xpath", "qel_error_argument")
  qel_abort(msg, classes, expr = expr, position = pos,
            argument = if (is.null(field)) NULL else "fields")
}

# Characters before a byte offset, for the caret under a fault.
xpath_column <- function(expr, pos) {
  bytes <- charToRaw(expr)
  pos <- min(pos, length(bytes))
  if (pos <= 0) return(0L)
  n <- nchar(rawToChar(bytes[seq_len(pos)]), type = "chars", allowNA = TRUE)
  if (is.na(n)) pos else n
}
