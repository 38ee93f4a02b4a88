# Shared helpers for the tests of the registered native routines
# (test-native-*.R).  They call the routines directly, with no R wrapper in
# between.

native_parse <- function(xml, options = NULL) {
  input <- if (is.raw(xml)) xml else charToRaw(enc2utf8(xml))
  .Call(C_qel_parse, input, options)
}

# The document handle of a fixture that must parse.
native_doc <- function(xml, options = NULL) {
  res <- native_parse(xml, options)
  if (is.null(res$doc)) {
    stop("fixture did not parse: ", res$name, ": ", res$message)
  }
  res$doc
}

live_arenas <- function() .Call(C_qel_live_arenas)

# Runs the garbage collector until every unreachable handle has been
# finalized.  One full collection is enough for handles; the loop only guards
# against finalizers that R defers to the next collection.
collect_handles <- function() {
  for (i in 1:3) gc(full = TRUE, verbose = FALSE)
  invisible(live_arenas())
}

# Shorthands for reading fixtures whose node numbers the tests spell out.
native_children <- function(doc, node) {
  .Call(C_qel_select, doc, as.integer(node), 0L, NULL, NULL)
}
native_kind <- function(doc, nodes) {
  .Call(C_qel_node_info, doc, as.integer(nodes), "kind")
}

# A document handle that no longer holds its document: external pointers
# come back from serialization with a null address, and format 2 cannot
# carry the document along with them.
released_handle <- function(doc) unserialize(serialize(doc, NULL, version = 2))

# An external pointer that is not a document handle (the address of a
# registered routine, tagged by R itself).
foreign_pointer <- function() C_qel_parse$address
