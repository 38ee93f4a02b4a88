#' How qelml's XML tokenizer was built
#'
#' Reports the Expat library that qelml is linked against and how the parser
#' uses it.
#'
#' @return A named list: `expat_version` (the loaded Expat, e.g.
#'   `"expat_2.5.0"`), `namespaces`, `dtd` and `general_entities` (features
#'   of Expat's build), `context_bytes`, `xml_char_bytes`, `byteorder`,
#'   `entropy` (where Expat draws its hash salt from), `parser_ok` (a parser
#'   can be created), `reparse_deferral` and `alloc_tracker`. The first nine
#'   come from the library's information routine, which returns exactly
#'   those; the last two from a routine of their own.
#'
#'   `reparse_deferral` is `TRUE` when qelml was built against an Expat with
#'   reparse deferral (Expat 2.6.0 and later, and security updates of older
#'   releases) and switches it on: a token that spans many reads is then
#'   scanned once, not again on every read.  When it is `FALSE`, qelml holds
#'   input back itself while a long token is pending, to the same effect;
#'   updating Expat (the `libexpat1-dev` package, or `expat` elsewhere) and
#'   reinstalling qelml is still advised, for Expat's own security fixes.
#'   `alloc_tracker` is `TRUE` when Expat's own allocation tracker (Expat
#'   2.7.2) is available and configured.  In both cases what Expat holds
#'   while parsing is counted against `max_memory`.
#' @export
#' @examples
#' qel_info()$expat_version
qel_info <- function() {
  c(.Call(C_qelml_info), .Call(C_qel_build_features))
}
