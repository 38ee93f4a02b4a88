#' qelml: hardened XML parsing for R
#'
#' qelml reads XML you did not write: it refuses documents that nest too
#' deep, are too large, define entities or break other limits, with errors
#' you can catch by class, and it finds elements by local name whatever
#' default namespace a document declares.
#'
#' Start with [qel_read()], then [qel_find()], [qel_text()], [qel_attr()]
#' and [qel_records()].
#'
#' @keywords internal
#' @useDynLib qelml, .registration = TRUE, .fixes = ""
"_PACKAGE"

# Unloading the package unloads its library, which hands the engine's cache
# of freed document memory back to the system.
.onUnload <- function(libpath) {
  library.dynam.unload("qelml", libpath)
}
