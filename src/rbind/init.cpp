// Registration with R, publication of the function table, and the routines
// that report on the library itself.
#include <cstring>

#include <expat.h>

#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "rbind.h"

int32_t rbind_live_arenas = 0;

namespace {

// Through void (*)(void), the generic function pointer type, so that the
// compiler does not take the cast to DL_FUNC for a mistake.
#define ROUTINE(name, nargs) \
  {#name, reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(&name)), nargs}

const R_CallMethodDef call_routines[] = {
    ROUTINE(C_qelml_info, 0),
    ROUTINE(C_qel_event_log, 4),
    ROUTINE(C_qel_tree_info, 2),
    ROUTINE(C_qel_parse, 2),
    ROUTINE(C_qel_status_names, 0),
    ROUTINE(C_qel_live_arenas, 0),
    ROUTINE(C_qel_parse_connection, 2),
    ROUTINE(C_qel_root, 1),
    ROUTINE(C_qel_node_info, 3),
    ROUTINE(C_qel_parent, 2),
    ROUTINE(C_qel_select, 5),
    ROUTINE(C_qel_text, 3),
    ROUTINE(C_qel_attrs, 2),
    ROUTINE(C_qel_attr, 4),
    ROUTINE(C_qel_doc_meta, 1),
    ROUTINE(C_qel_serialize, 2),
    {nullptr, nullptr, 0},
};

#undef ROUTINE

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
      case XML_FEATURE_NS: b.namespaces = true; break;
      case XML_FEATURE_DTD: b.dtd = true; break;
      case XML_FEATURE_CONTEXT_BYTES: b.context_bytes = f->value; break;
      case XML_FEATURE_SIZEOF_XML_CHAR: b.xml_char_bytes = f->value; break;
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

// The source Expat draws its hash salt from.  Expat offers no query for it,
// so report only what holds for every Expat build on the platform.
const char *entropy_source() {
#if defined(_WIN32)
  return "rand_s";
#else
  return "unknown";
#endif
}

SEXP utf8_scalar(const char *text) {
  return Rf_ScalarString(Rf_mkCharCE(text, CE_UTF8));
}

}  // namespace

extern "C" {

attribute_visible void R_init_qelml(DllInfo *dll) {
  R_registerRoutines(dll, nullptr, call_routines, nullptr, nullptr);
  qelml_register_api();
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}

void qelml_register_api(void) {
  R_RegisterCCallable("qelml", "qelml_api_v2",
                      reinterpret_cast<DL_FUNC>(
                          reinterpret_cast<void (*)(void)>(&qelml_api_v2)));
}

SEXP C_qelml_info(void) {
  // The probe parser is created and freed before any R allocation, so an R
  // error cannot leave it behind.
  XML_Parser probe = XML_ParserCreateNS(nullptr, '\x0C');
  const bool parser_ok = probe != nullptr;
  if (probe != nullptr) XML_ParserFree(probe);
  const expat_build b = read_expat_build();

  static const char *const names[] = {
      "expat_version", "namespaces",  "dtd",     "general_entities",
      "context_bytes", "xml_char_bytes", "byteorder", "entropy",
      "parser_ok"};
  const int n = 9;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, n));
  SEXP nm = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) SET_STRING_ELT(nm, i, Rf_mkChar(names[i]));
  SET_VECTOR_ELT(out, 0, utf8_scalar(XML_ExpatVersion()));
  SET_VECTOR_ELT(out, 1, Rf_ScalarLogical(b.namespaces));
  SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(b.dtd));
  SET_VECTOR_ELT(out, 3, Rf_ScalarLogical(b.general_entities));
  SET_VECTOR_ELT(out, 4, Rf_ScalarInteger(static_cast<int>(b.context_bytes)));
  SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(static_cast<int>(b.xml_char_bytes)));
  SET_VECTOR_ELT(out, 6, utf8_scalar(byte_order()));
  SET_VECTOR_ELT(out, 7, utf8_scalar(entropy_source()));
  SET_VECTOR_ELT(out, 8, Rf_ScalarLogical(parser_ok));
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

SEXP C_qel_status_names(void) {
  const int n = 15;
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (int i = 0; i < n; ++i) {
    SET_STRING_ELT(out, i, Rf_mkChar(qel_status_name(static_cast<qel_status>(i))));
  }
  UNPROTECT(1);
  return out;
}

SEXP C_qel_live_arenas(void) {
  return Rf_ScalarReal(static_cast<double>(rbind_live_arenas));
}

}  // extern "C"
