// Serialization of nodes into XML text for R.
//
// Each text the serializer returns is owned by a holder, an external pointer
// reachable from R's protection stack, until it has been copied into an R
// string.  Should the copy raise an R error, the holder's finalizer frees the
// text when R collects the holder, so nothing leaks.
#include <cstdlib>

#include "rbind.h"

namespace {

void holder_finalizer(SEXP holder) {
  void *text = R_ExternalPtrAddr(holder);
  if (text == nullptr) return;
  std::free(text);
  R_ClearExternalPtr(holder);
}

void holder_release(SEXP holder) {
  std::free(R_ExternalPtrAddr(holder));
  R_ClearExternalPtr(holder);
}

// The failure list: the status name (or "R_STRING_LIMIT") and the 1-based
// position of the node that failed.
SEXP failure(const char *name, R_xlen_t position) {
  static const char *const names[] = {"name", "index"};
  SEXP out = PROTECT(rbind_named_list(names, 2));
  SET_VECTOR_ELT(out, 0, Rf_mkString(name));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(static_cast<double>(position)));
  UNPROTECT(1);
  return out;
}

}  // namespace

extern "C" SEXP C_qel_serialize(SEXP doc, SEXP nodes) {
  const qel_document *d = rbind_document(doc);
  const R_xlen_t n = XLENGTH(nodes);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  SEXP holder = PROTECT(R_MakeExternalPtr(nullptr, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(holder, holder_finalizer, TRUE);

  const int *in = INTEGER(nodes);
  for (R_xlen_t i = 0; i < n; ++i) {
    if (in[i] == NA_INTEGER) {
      SET_STRING_ELT(out, i, NA_STRING);
      continue;
    }
    const uint32_t node = rbind_node(d, in[i]);
    char *text = nullptr;
    size_t len = 0;
    const qel_status status = qel_serialize(d, node, &text, &len);
    R_SetExternalPtrAddr(holder, text);
    const char *failed = nullptr;
    if (status != QEL_OK) {
      failed = qel_status_name(status);
    } else if (len > rbind_string_max) {
      failed = "R_STRING_LIMIT";
    }
    if (failed != nullptr) {
      holder_release(holder);
      UNPROTECT(2);
      return failure(failed, i + 1);
    }
    SET_STRING_ELT(out, i,
                   Rf_mkCharLenCE(text, static_cast<int>(len), CE_UTF8));
    holder_release(holder);
  }
  UNPROTECT(2);
  return out;
}
