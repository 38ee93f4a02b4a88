// The routines that report on the library itself.
#include <expat.h>

#include <cstring>

#include "rbind.h"

namespace {

// What the linked Expat says about its own build.  Every field is read from
// XML_GetFeatureList at run time, so the report describes the library that
// is actually loaded, not the one the headers came from.
struct expat_build {
  bool namespaces = false;
  bool dtd = false;
  bool general_entities = false;
  bool ge_listed = false;
  long context_bytes = 0;
  long xml_char_bytes = 1;
};

expat_build read_expat_build() {
  expat_build b;
  for (const XML_Feature *f = XML_GetFeatureList();
       f != nullptr && f->feature != XML_FEATURE_END; ++f) {
    switch (f->feature) {
      case XML_FEATURE_NS:
        b.namespaces = true;
        break;
      case XML_FEATURE_DTD:
        b.dtd = true;
        break;
      case XML_FEATURE_CONTEXT_BYTES:
        b.context_bytes = f->value;
        break;
      case XML_FEATURE_SIZEOF_XML_CHAR:
        b.xml_char_bytes = f->value;
        break;
      default:
        // Expat 2.6 added a switch for general entities and lists it as
        // "XML_GE"; matching the name keeps this compiling against older
        // headers, which lack the enumerator.
        if (f->name != nullptr && std::strcmp(f->name, "XML_GE") == 0) {
          b.ge_listed = true;
          b.general_entities = true;
        }
        break;
    }
  }
  if (!b.ge_listed) {
    // Before 2.6 general entities could not be switched off on their own:
    // they came with DTD support.  From 2.6 on, an absent "XML_GE" means off.
    XML_Expat_Version v = XML_ExpatVersionInfo();
    bool has_ge_switch = v.major > 2 || (v.major == 2 && v.minor >= 6);
    b.general_entities = has_ge_switch ? false : b.dtd;
  }
  return b;
}

const char *byte_order() {
  const uint16_t probe = 1;
  unsigned char first;
  std::memcpy(&first, &probe, 1);
  return first == 1 ? "little" : "big";
}

// Whether the engine was built with, and switches on, Expat's reparse
// deferral (without it, the engine holds input back itself while a long
// token is pending) and Expat's allocation tracker.
#if defined(QEL_HAVE_REPARSE_DEFERRAL)
constexpr bool reparse_deferral = true;
#else
constexpr bool reparse_deferral = false;
#endif
#if defined(QEL_HAVE_ALLOC_TRACKER)
constexpr bool alloc_tracker = true;
#else
constexpr bool alloc_tracker = false;
#endif

SEXP utf8_scalar(const char *text) {
  return Rf_ScalarString(Rf_mkCharCE(text, CE_UTF8));
}

}  // namespace

extern "C" {

SEXP C_qelml_info(void) {
  // The probe parser is created and freed before any R allocation, so an R
  // error cannot leave it behind.
  XML_Parser probe = XML_ParserCreateNS(nullptr, '\x0C');
  const bool parser_ok = probe != nullptr;
  if (probe != nullptr) XML_ParserFree(probe);
  const expat_build b = read_expat_build();

  static const char *const names[] = {
      "expat_version",    "namespaces",    "dtd",
      "general_entities", "context_bytes", "xml_char_bytes",
      "byteorder",        "entropy",       "parser_ok"};
  SEXP out = PROTECT(rbind_named_list(names, 9));
  SET_VECTOR_ELT(out, 0, utf8_scalar(XML_ExpatVersion()));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(b.namespaces));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(b.dtd));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(b.general_entities));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(static_cast<int>(b.context_bytes)));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(static_cast<int>(b.xml_char_bytes)));
  SET_VECTOR_ELT(out, 6, utf8_scalar(byte_order()));
  SET_VECTOR_ELT(out, 7, utf8_scalar(rbind_expat_entropy_source()));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(parser_ok));
  UNPROTECT(1);
  return out;
}

// What the engine takes from the Expat it was built against beyond the
// tokenizer's own build: kept apart from C_qelml_info, whose nine elements
// callers read by position.
SEXP C_qel_build_features(void) {
  static const char *const names[] = {"reparse_deferral", "alloc_tracker"};
  SEXP out = PROTECT(rbind_named_list(names, 2));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(reparse_deferral));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(alloc_tracker));
  UNPROTECT(1);
  return out;
}

SEXP C_qel_status_names(void) {
  const int n = QEL_STATUS_COUNT;
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_STRING_ELT(out, i,
                   Rf_mkChar(qel_status_name(static_cast<qel_status>(i))));
  }
  UNPROTECT(1);
  return out;
}

}  // extern "C"
