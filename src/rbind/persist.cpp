// Documents that survive serialize(): saveRDS(), knitr caches, PSOCK and
// future workers.
//
// R writes an external pointer as a null address plus its protected value.
// Each document handle's protected value is a saver: an empty raw vector of
// an ALTREP class whose data1 is the handle itself.  Until R serializes it,
// the saver is inert and costs one small object.  When R serializes it, its
// state is the document's image, written straight into one raw vector; when
// R reads it back, the image is checked and restored into a new document
// owned by a new handle, which becomes the restored saver's data1.  A
// handle read back with a null address finds its document there (see
// rbind_document()).
//
// External pointers are written once per serialization however often they
// are referenced, so a list of many node sets of one document carries one
// image.
#include "rbind.h"

// Altrep.h relies on Rinternals.h and Rdynload.h, included by rbind.h.
#include <R_ext/Altrep.h>

namespace {

R_altrep_class_t saver_class;
Rbyte no_bytes = 0;

R_xlen_t saver_length(SEXP) { return 0; }

void *saver_dataptr(SEXP, Rboolean) { return &no_bytes; }

const void *saver_dataptr_or_null(SEXP) { return &no_bytes; }

// The image of the document, or NULL when there is none to save (a handle
// already restored without its document): it then comes back released.
SEXP saver_state(SEXP saver) {
  SEXP handle = R_altrep_data1(saver);
  if (TYPEOF(handle) != EXTPTRSXP) return R_NilValue;
  const qel_document *doc =
      static_cast<const qel_document *>(R_ExternalPtrAddr(handle));
  const uint64_t size = qel_document_saved_size(doc);
  if (size == 0 || size > static_cast<uint64_t>(R_XLEN_T_MAX))
    return R_NilValue;
  SEXP image = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(size)));
  if (qel_document_save(doc, RAW(image), size) != QEL_OK) {
    UNPROTECT(1);
    return R_NilValue;
  }
  UNPROTECT(1);
  return image;
}

// Restores without raising: R is in the middle of reading an object, and a
// damaged image should fail the first use of the document, with a message
// that says why, not the whole readRDS().  A failed restore keeps its reason
// in data2.
SEXP saver_restore(SEXP, SEXP state) {
  if (TYPEOF(state) != RAWSXP) {
    return R_new_altrep(saver_class, R_NilValue, R_NilValue);
  }
  SEXP handle = PROTECT(rbind_new_handle());
  qel_document *doc = nullptr;
  const char *why = nullptr;
  const qel_status status = qel_document_restore(
      RAW(state), static_cast<uint64_t>(XLENGTH(state)), &doc, &why);
  if (status != QEL_OK) {
    SEXP reason = PROTECT(Rf_mkString(why ? why : qel_status_string(status)));
    SEXP saver = R_new_altrep(saver_class, R_NilValue, reason);
    UNPROTECT(2);
    return saver;
  }
  R_SetExternalPtrAddr(handle, doc);
  ++rbind_live_arenas;
  SEXP saver = R_ExternalPtrProtected(handle);
  UNPROTECT(1);
  return saver;
}

Rboolean saver_inspect(SEXP saver, int, int, int,
                       void (*)(SEXP, int, int, int)) {
  Rprintf(" qelml document saver%s\n",
          R_altrep_data1(saver) == R_NilValue ? " (no document)" : "");
  return TRUE;
}

}  // namespace

void rbind_init_saver(DllInfo *dll) {
  saver_class = R_make_altraw_class("qelml_document_saver", "qelml", dll);
  R_set_altrep_Length_method(saver_class, saver_length);
  R_set_altrep_Inspect_method(saver_class, saver_inspect);
  R_set_altvec_Dataptr_method(saver_class, saver_dataptr);
  R_set_altvec_Dataptr_or_null_method(saver_class, saver_dataptr_or_null);
  R_set_altrep_Serialized_state_method(saver_class, saver_state);
  R_set_altrep_Unserialize_method(saver_class, saver_restore);
}

// Every saver carries this attribute.  R writes it in both formats and
// reads it back with the saver, except where it cannot read the saver at
// all (its class name damaged): then R gives a plain empty raw vector
// without attributes, while format 2, which writes the saver as a plain
// empty raw vector, keeps the attribute.
SEXP saver_mark() {
  static SEXP mark = nullptr;
  if (!mark) mark = Rf_install("qelml_saver");
  return mark;
}

SEXP rbind_new_saver(SEXP handle) {
  SEXP saver = PROTECT(R_new_altrep(saver_class, handle, R_NilValue));
  Rf_setAttrib(saver, saver_mark(), Rf_ScalarLogical(TRUE));
  UNPROTECT(1);
  return saver;
}

// The document a handle read back from serialize() stands for: the restored
// saver's, or null.  *why receives the reason a restore failed, if one did.
qel_document *rbind_restored_document(SEXP handle, const char **why) {
  *why = nullptr;
  SEXP saver = R_ExternalPtrProtected(handle);
  if (!ALTREP(saver) || !R_altrep_inherits(saver, saver_class)) {
    if (TYPEOF(saver) == RAWSXP &&
        Rf_getAttrib(saver, saver_mark()) == R_NilValue)
      *why =
          "the saved object is damaged: R could not read back its "
          "document (an unknown class in its place)";
    return nullptr;
  }
  SEXP inner = R_altrep_data1(saver);
  if (TYPEOF(inner) == EXTPTRSXP) {
    return static_cast<qel_document *>(R_ExternalPtrAddr(inner));
  }
  SEXP reason = R_altrep_data2(saver);
  if (TYPEOF(reason) == STRSXP && XLENGTH(reason) == 1) {
    *why = CHAR(STRING_ELT(reason, 0));
  }
  return nullptr;
}
