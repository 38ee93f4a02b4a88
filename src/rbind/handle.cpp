// Document handles: R external pointers that own a parsed document and free
// it from their finalizer, the checks every routine makes on them, and the
// count of live documents that the parse routines raise and the finalizer
// lowers.
#include "rbind.h"
#include "record_query.h"

// Documents currently owned by handles. handle_finalizer lowers this once for each document it
// frees, and C_qel_live_arenas reports it to R.
int32_t rbind_live_arenas = 0;

namespace {

// The tag symbol shared by every document handle. rbind_handle_tag creates it on first use.
SEXP handle_tag = nullptr;

// Frees the document only if the address is still set, and clears the address afterwards. A later
// run then finds null and returns instead of freeing again.
void handle_finalizer(SEXP handle) {
  qel_document *doc = static_cast<qel_document *>(R_ExternalPtrAddr(handle));
  if (doc == nullptr) return;
  qel_document_free(doc);
  --rbind_live_arenas;
  R_ClearExternalPtr(handle);
}

}  // namespace

// Installs and preserves the symbol on the first call, so creating a handle and checking one
// compare against the same pointer.
SEXP rbind_handle_tag(void) {
  if (handle_tag == nullptr) {
    handle_tag = Rf_install("qelml_document_ptr");
    R_PreserveObject(handle_tag);
  }
  return handle_tag;
}

// Creates a handle whose address is still null, for the caller to fill in. With onexit set to
// TRUE, the finalizer also runs when R exits.
SEXP rbind_new_handle(void) {
  SEXP handle =
      PROTECT(R_MakeExternalPtr(nullptr, rbind_handle_tag(), R_NilValue));
  R_RegisterCFinalizerEx(handle, handle_finalizer, TRUE);
  // The saver refers back to the handle; R's collector handles the cycle.
  R_SetExternalPtrProtected(handle, rbind_new_saver(handle));
  UNPROTECT(1);
  return handle;
}

// The type and tag are checked before the address is read, so any other external pointer raises an
// R error instead of being cast to a document.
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
  // A reason set by the restore is reported to the user. With no reason, the handle counts as
  // released.
  if (why != nullptr) {
    Rf_error("qelml: the saved document could not be restored: %s", why);
  }
  Rf_error("qelml: this document has been released and can no longer be used");
}

// Accepts 0 to count − 1. NA_INTEGER is negative, so it fails the first test. For example, with 10
// nodes, 9 passes and 10 raises an error.
uint32_t rbind_node(const qel_document *doc, int value) {
  if (value < 0 || static_cast<uint32_t>(value) >= qel_node_count(doc)) {
    Rf_error("qelml: invalid node reference");
  }
  return static_cast<uint32_t>(value);
}

// The length is bounded by rbind_string_max before it is narrowed to int. The bytes are marked
// UTF-8 and are not translated.
SEXP rbind_utf8(const char *data, uint64_t len) {
  if (len > rbind_string_max) {
    Rf_error("qelml: string is too long to represent in R");
  }
  return Rf_mkCharLenCE(data, static_cast<int>(len), CE_UTF8);
}

// The pointers live in transient memory until the .Call returns. At least one slot is allocated,
// even for an empty vector. An NA element raises an error.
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

// The names vector stays protected until it is attached. The caller fills in the elements, which
// start as NULL.
SEXP rbind_named_list(const char *const *names, int n) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  Rf_setAttrib(list, R_NamesSymbol, nm);
  UNPROTECT(2);
  return list;
}

// NULL means there is no handle and returns false. Any other value must be an external pointer
// tagged with tag; otherwise the error names what.
bool rbind_stream_handle_kind(SEXP handle, const char *tag, const char *what) {
  if (handle == R_NilValue) return false;
  if (TYPEOF(handle) != EXTPTRSXP ||
      R_ExternalPtrTag(handle) != Rf_install(tag))
    Rf_error("qelml: not a %s", what);
  return true;
}

// Unlike the kind check, this refuses NULL. A handle whose address has been cleared is reported as
// closed.
void *rbind_stream_handle(SEXP handle, const char *tag, const char *what) {
  if (!rbind_stream_handle_kind(handle, tag, what))
    Rf_error("qelml: not a %s", what);
  void *p = R_ExternalPtrAddr(handle);
  if (p == nullptr) Rf_error("qelml: this %s has been closed", what);
  return p;
}

// When e has no status yet, status and its standard message fill it in. A null site reads as all
// zeros. Zero fields and expat code 0 become NA, so a site with record 3 and table 0 gives 3 and
// NA.
SEXP rbind_failure(qel_error e, qel_status status, const qel_fault_site *site,
                   bool input_failed) {
  if (e.status == QEL_OK) {
    e.status = status;
    qel_set_message(&e, qel_status_string(status));
  }
  static const char *const names[] = {
      "status", "line",  "column",     "byte_offset",  "message",
      "code",   "name",  "expat_code", "input_failed", "record",
      "table",  "field", "predicate",  "xpath_code"};
  // The element indexes used below must follow the order of these 14 names.
  SEXP out = PROTECT(rbind_named_list(names, 14));
  SET_VECTOR_ELT(out, 0, Rf_mkString(qel_status_string(e.status)));
  // Positions are stored as doubles, so values above the int range are kept exactly up to 2^53.
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(e.line)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(static_cast<double>(e.column)));
  SET_VECTOR_ELT(out, 3, Rf_ScalarReal(static_cast<double>(e.byte_offset)));
  SET_VECTOR_ELT(out, 4, Rf_mkString(e.message));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(static_cast<int>(e.status)));
  SET_VECTOR_ELT(out, 6, Rf_mkString(qel_status_name(e.status)));
  SET_VECTOR_ELT(
      out, 7, Rf_ScalarInteger(e.expat_code == 0 ? NA_INTEGER : e.expat_code));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(input_failed ? TRUE : FALSE));
  const qel_fault_site none{};
  const qel_fault_site &s = site != nullptr ? *site : none;
  auto number = [](uint64_t n) {
    return Rf_ScalarReal(n == 0 ? NA_REAL : static_cast<double>(n));
  };
  SET_VECTOR_ELT(out, 9, number(s.record));
  SET_VECTOR_ELT(out, 10, number(s.table));
  SET_VECTOR_ELT(out, 11, number(s.field));
  SET_VECTOR_ELT(out, 12, number(s.predicate));
  SET_VECTOR_ELT(out, 13, number(s.xpath_code));
  UNPROTECT(1);
  return out;
}

extern "C" SEXP C_qel_live_arenas(void) {
  return Rf_ScalarReal(static_cast<double>(rbind_live_arenas));
}
