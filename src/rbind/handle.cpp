// Document handles: R external pointers that own a parsed document and free
// it from their finalizer, the checks every routine makes on them, and the
// count of live documents that the parse routines raise and the finalizer
// lowers.
#include "rbind.h"

int32_t rbind_live_arenas = 0;

namespace {

SEXP handle_tag = nullptr;

void handle_finalizer(SEXP handle) {
  qel_document *doc = static_cast<qel_document *>(R_ExternalPtrAddr(handle));
  if (doc == nullptr) return;
  qel_document_free(doc);
  --rbind_live_arenas;
  R_ClearExternalPtr(handle);
}

}  // namespace

SEXP rbind_handle_tag(void) {
  if (handle_tag == nullptr) {
    handle_tag = Rf_install("qelml_document_ptr");
    R_PreserveObject(handle_tag);
  }
  return handle_tag;
}

SEXP rbind_new_handle(void) {
  SEXP handle =
      PROTECT(R_MakeExternalPtr(nullptr, rbind_handle_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, handle_finalizer, TRUE);
  // The saver refers back to the handle; R's collector handles the cycle.
  R_SetExternalPtrProtected(handle, rbind_new_saver(handle));
  UNPROTECT(1);
  return handle;
}

const qel_document *rbind_document(SEXP handle) {
  if (TYPEOF(handle) != EXTPTRSXP ||
      R_ExternalPtrTag(handle) != rbind_handle_tag()) {
    Rf_error("qelml: not a document handle");
  }
  const qel_document *doc =
      static_cast<const qel_document *>(R_ExternalPtrAddr(handle));
  if (doc != nullptr) return doc;
  // A handle read back from serialize(): its document was restored with the
  // saver.  The address is set so that later calls take the path above; the
  // restored handle inside the saver owns the document and lives as long as
  // this one.
  const char *why = nullptr;
  qel_document *restored = rbind_restored_document(handle, &why);
  if (restored != nullptr) {
    R_SetExternalPtrAddr(handle, restored);
    return restored;
  }
  if (why != nullptr) {
    Rf_error("qelml: the saved document could not be restored: %s", why);
  }
  Rf_error("qelml: this document has been released and can no longer be used");
}

uint32_t rbind_node(const qel_document *doc, int value) {
  if (value < 0 || static_cast<uint32_t>(value) >= qel_node_count(doc)) {
    Rf_error("qelml: invalid node reference");
  }
  return static_cast<uint32_t>(value);
}

SEXP rbind_utf8(const char *data, uint64_t len) {
  if (len > rbind_string_max) {
    Rf_error("qelml: string is too long to represent in R");
  }
  return Rf_mkCharLenCE(data, static_cast<int>(len), CE_UTF8);
}

const char **rbind_utf8_strings(SEXP x) {
  const R_xlen_t n = XLENGTH(x);
  const char **out =
      reinterpret_cast<const char **>(R_alloc(n ? n : 1, sizeof(char *)));
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP el = STRING_ELT(x, i);
    if (el == NA_STRING) Rf_error("qelml: missing value in a string vector");
    out[i] = Rf_translateCharUTF8(el);
  }
  return out;
}

SEXP rbind_named_list(const char *const *names, int n) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(list, R_NamesSymbol, nm);
  UNPROTECT(2);
  return list;
}

extern "C" SEXP C_qel_live_arenas(void) {
  return Rf_ScalarReal(static_cast<double>(rbind_live_arenas));
}
