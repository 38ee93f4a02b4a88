// Shared functions of the harness routines: the line formatter, the growable
// line list, and the lenient reading of an option list.

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "harness.h"

char *harness_format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int need = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  char *out = nullptr;
  if (need >= 0) {
    out = static_cast<char *>(malloc((size_t)need + 1));
    if (out != nullptr &&
        vsnprintf(out, (size_t)need + 1, format, again) != need) {
      free(out);
      out = nullptr;
    }
  }
  va_end(again);
  return out;
}

bool harness_push(harness_log *log, char *line) {
  if (line == nullptr) {
    log->out_of_memory = 1;
    return false;
  }
  if (log->count == log->cap) {
    uint64_t cap = log->cap == 0 ? 32 : log->cap * 2;
    void *grown = nullptr;
    if (cap <= SIZE_MAX / sizeof(char *))
      grown = realloc(log->lines, (size_t)cap * sizeof(char *));
    if (grown == nullptr) {
      free(line);
      log->out_of_memory = 1;
      return false;
    }
    log->lines = static_cast<char **>(grown);
    log->cap = cap;
  }
  log->lines[log->count++] = line;
  return true;
}

void harness_log_clear(harness_log *log) {
  for (uint64_t i = 0; i < log->count; i++) free(log->lines[i]);
  free(log->lines);
  log->lines = nullptr;
  log->count = 0;
  log->cap = 0;
}

SEXP harness_list_get(SEXP list, const char *key) {
  if (TYPEOF(list) != VECSXP) return R_NilValue;
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return R_NilValue;
  R_xlen_t n = Rf_xlength(list);
  if (Rf_xlength(names) < n) n = Rf_xlength(names);
  for (R_xlen_t i = 0; i < n; i++) {
    SEXP name = STRING_ELT(names, i);
    if (name != NA_STRING && strcmp(CHAR(name), key) == 0)
      return VECTOR_ELT(list, i);
  }
  return R_NilValue;
}

// R's coercions raise an R error for types they do not handle (raw for the
// numeric ones, lists and the rest); the harness reads such values as NA.
static bool coercible(SEXP value) {
  switch (TYPEOF(value)) {
    case LGLSXP:
    case INTSXP:
    case REALSXP:
    case CPLXSXP:
    case STRSXP:
      return true;
    default:
      return false;
  }
}

int harness_as_int(SEXP value) {
  return coercible(value) ? Rf_asInteger(value) : NA_INTEGER;
}

static bool present(SEXP value) {
  return value != R_NilValue && Rf_xlength(value) > 0;
}

uint64_t harness_read_limit(SEXP list, const char *key, uint64_t def) {
  SEXP value = harness_list_get(list, key);
  if (!present(value)) return def;
  double x = coercible(value) ? Rf_asReal(value) : NA_REAL;
  // NA and NaN fail the comparison and fall back to the default too.
  if (!(x > 0) || !R_FINITE(x)) return def;
  // 2^64 is exact as a double; anything at or above it has no uint64 value.
  if (x >= 18446744073709551616.0) return UINT64_MAX;
  return (uint64_t)x;
}

bool harness_read_flag(SEXP list, const char *key, bool def) {
  SEXP value = harness_list_get(list, key);
  if (!present(value)) return def;
  if (!coercible(value) && TYPEOF(value) != RAWSXP) return false;
  return Rf_asLogical(value) == TRUE;
}

static uint32_t clamp32(uint64_t value) {
  return value > UINT32_MAX ? UINT32_MAX : (uint32_t)value;
}

void harness_read_options(SEXP list, qel_options *options, bool read_encoding) {
  qel_options_init(options);
  options->max_depth =
      clamp32(harness_read_limit(list, "max_depth", options->max_depth));
  options->max_nodes =
      clamp32(harness_read_limit(list, "max_nodes", options->max_nodes));
  options->max_attrs =
      clamp32(harness_read_limit(list, "max_attrs", options->max_attrs));
  options->max_text = harness_read_limit(list, "max_text", options->max_text);
  options->max_memory =
      harness_read_limit(list, "max_memory", options->max_memory);
  options->allow_doctype =
      harness_read_flag(list, "allow_doctype", options->allow_doctype != 0);
  options->comments =
      harness_read_flag(list, "comments", options->comments != 0);
  options->pis = harness_read_flag(list, "pis", options->pis != 0);
  if (read_encoding) {
    // The text stays valid while the option list does, i.e. for the call.
    SEXP value = harness_list_get(list, "encoding");
    if (TYPEOF(value) == STRSXP && Rf_xlength(value) == 1 &&
        STRING_ELT(value, 0) != NA_STRING)
      options->encoding = CHAR(STRING_ELT(value, 0));
  }
}

SEXP harness_lines_to_strsxp(const harness_log *log) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, (R_xlen_t)log->count));
  // Lines come from vsnprintf, so each is shorter than INT_MAX bytes.
  for (uint64_t i = 0; i < log->count; i++)
    SET_STRING_ELT(out, (R_xlen_t)i, Rf_mkCharCE(log->lines[i], CE_UTF8));
  UNPROTECT(1);
  return out;
}

SEXP harness_scalar_utf8(const char *text) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(out, 0, Rf_mkCharCE(text, CE_UTF8));
  UNPROTECT(1);
  return out;
}
