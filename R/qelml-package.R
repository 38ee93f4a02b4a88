#' qelml: hardened XML parsing for R
#'
#' qelml reads XML you did not write: it refuses documents that nest too
#' deep, are too large, define entities or break other limits, with errors
#' you can catch by class, and it finds elements by local name whatever
#' default namespace a document declares.
#'
#' Start with [qel_read()], then [qel_find()], [qel_text()], [qel_attr()]
#' and [qel_records()]; for files larger than memory, [qel_stream()]; for
#' nested records, [qel_paths()] and [qel_tables()]. Every error the package
#' raises is listed in [qel_errors].
#'
#' @section Vignettes:
#' * `vignette("qelml", package = "qelml")`: Getting started: reading,
#'   navigating, XPath and the namespace convention, records and typed
#'   columns, node sets as vectors, writing.
#' * `vignette("streaming", package = "qelml")`: Files larger than memory:
#'   chunks and callbacks, failures, threads, connections, many files,
#'   outputs written by workers, more than one machine.
#' * `vignette("tables", package = "qelml")`: Nested records into linked
#'   tables: the survey, automatic and edited layouts, keys, joining.
#' * `vignette("untrusted", package = "qelml")`: Reading XML you do not
#'   trust: limits, hostile documents, errors by class, encodings, saved
#'   documents, the C interface.
#' * `vignette("benchmarks", package = "qelml")`: Benchmarks, with the
#'   commands that reproduce them.
#'
#' `browseVignettes("qelml")` lists them all. Other packages can call the
#' engine from C: see [qel_c_interface].
#'
#' @keywords internal
#' @importFrom stats setNames
#' @useDynLib qelml, .registration = TRUE, .fixes = ""
"_PACKAGE"

#' The C interface for other packages
#'
#' qelml's engine has a C interface, `qelml.h`, installed with the package
#' (`system.file("include", "qelml.h", package = "qelml")`), so that other
#' packages can parse, navigate, query and write documents from C or C++
#' under the same limits as the R functions, without linking against
#' qelml.
#'
#' A package that uses it lists `LinkingTo: qelml` and `Imports: qelml` in
#' its DESCRIPTION, includes `<qelml.h>`, and fetches a table of function
#' pointers once, when it is loaded:
#'
#' \preformatted{
#' #include <R_ext/Rdynload.h>
#' #include <qelml.h>
#'
#' static const qel_api_v3 *qel;
#'
#' void R_init_mypkg(DllInfo *dll) {
#'   qel = ((qel_api_v3_fn) R_GetCCallable("qelml", "qelml_api_v3"))();
#' }
#' }
#'
#' `qelml_api_v2` is the table of parsing, tree building, navigation and
#' serialization; `qelml_api_v3` holds it unchanged and adds the XPath
#' compiler and evaluator. A table is constant and lives as long as the
#' loaded library; its first member, `size`, says how large the library's
#' table is, so check it before using members added after the ones you
#' know. Every fallible function returns a `qel_status` (a number that is
#' never renumbered, with a static name and message); objects are opaque,
#' made by a `_new` or `_begin` function and released by a `_free`, `_abort`
#' or `_end` function that accepts null; strings are UTF-8 slices with
#' explicit lengths, lent and never owned by the receiver; accessors never
#' fail, and an invalid node gives an empty result. The header reads top to
#' bottom as the manual, section by section, and says which threads may call
#' what.
#'
#' @name qel_c_interface
#' @seealso [qel_info()] for the Expat the library was built with;
#'   `vignette("untrusted", package = "qelml")` for the limits the engine
#'   enforces.
#' @examples
#' header <- system.file("include", "qelml.h", package = "qelml")
#' api <- grep("^QEL_API const qel_api", readLines(header), value = TRUE)
#' api
#' # What the library was built with
#' qel_info()[c("expat_version", "reparse_deferral")]
NULL

# Unloading the package unloads its library, which hands the engine's cache
# of freed document memory back to the system.
.onUnload <- function(libpath) {
  library.dynam.unload("qelml", libpath)
}
