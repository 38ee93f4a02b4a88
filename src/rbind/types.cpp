// Typed record columns: character vectors of XML values read as integers,
// doubles, logicals, dates or date-times, by XML Schema's lexical rules
// (the engine's lexical.h, which the structure survey's guess uses too).
//
// Every reader takes the value with XML white space removed at both ends
// (Schema collapses white space for all of these types) and either accepts
// the whole of it or refuses it.  An empty value is missing, not malformed.
#include <R_ext/Utils.h>

#include <cmath>
#include <cstring>

#include "lexical.h"
#include "rbind.h"

namespace {

enum column_type : int {
  type_logical = 0,
  type_integer,
  type_double,
  type_date,
  type_datetime,
  type_character,
  type_count
};

const char *const type_names[type_count] = {"logical", "integer",  "double",
                                            "date",    "datetime", "character"};

using qel_lexical::read_date;
using qel_lexical::read_datetime;
using qel_lexical::read_double;
using qel_lexical::read_integer;
using qel_lexical::read_logical;
using qel_lexical::span;

span trimmed(SEXP s) { return qel_lexical::trim(CHAR(s), LENGTH(s)); }

// Whether one value reads as the type; used when guessing.
bool reads_as(int type, span v) {
  int i = 0;
  double d = 0;
  switch (type) {
    case type_logical:
      return read_logical(v, &i, true);
    case type_integer:
      return read_integer(v, &i);
    case type_double:
      return read_double(v, &d);
    case type_date:
      return read_date(v, &d);
    case type_datetime:
      return read_datetime(v, &d);
    default:
      return true;
  }
}

int type_code(SEXP type) {
  if (TYPEOF(type) == STRSXP && XLENGTH(type) == 1 &&
      STRING_ELT(type, 0) != NA_STRING) {
    const char *name = CHAR(STRING_ELT(type, 0));
    for (int t = 0; t < type_count; ++t) {
      if (std::strcmp(name, type_names[t]) == 0) return t;
    }
  }
  Rf_error("qelml: unknown column type");
}

void check_column(SEXP x) {
  if (TYPEOF(x) != STRSXP)
    Rf_error("qelml: a column to convert must be a character vector");
}

}  // namespace

// The narrowest type that every non-missing, non-empty value of x reads as,
// as a type name; a column without such values is "logical", as an empty
// column is in R.
extern "C" SEXP C_qel_guess_type(SEXP x) {
  check_column(x);
  const R_xlen_t n = XLENGTH(x);
  // Candidates narrowest first; a value rules out every type it does not
  // read as.  Integer-looking values outside R's range make the column double.
  bool possible[type_count];
  for (int t = 0; t < type_count; ++t) possible[t] = true;
  for (R_xlen_t i = 0; i < n; ++i) {
    const SEXP s = STRING_ELT(x, i);
    if (s == NA_STRING) continue;
    const span v = trimmed(s);
    if (v.empty()) continue;
    bool any = false;
    for (int t = 0; t < type_character; ++t) {
      if (possible[t] && !reads_as(t, v)) possible[t] = false;
      any = any || possible[t];
    }
    if (!any) break;
  }
  int chosen = type_character;
  for (int t = 0; t < type_count; ++t) {
    if (possible[t]) {
      chosen = t;
      break;
    }
  }
  return Rf_mkString(type_names[chosen]);
}

// x read as the named type: list(value, bad), bad the 1-based positions of
// the values that did not read (they are NA in value).  Missing and empty
// values become NA without counting as bad.
extern "C" SEXP C_qel_convert_column(SEXP x, SEXP type) {
  check_column(x);
  const int t = type_code(type);
  const R_xlen_t n = XLENGTH(x);
  if (t == type_character) {
    SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
    SET_VECTOR_ELT(out, 0, x);
    SET_VECTOR_ELT(out, 1, Rf_allocVector(INTSXP, 0));
    UNPROTECT(1);
    return out;
  }
  const SEXPTYPE kind = t == type_logical   ? LGLSXP
                        : t == type_integer ? INTSXP
                                            : REALSXP;
  SEXP value = PROTECT(Rf_allocVector(kind, n));
  // Bad positions are gathered in an R vector sized for the worst case and
  // shortened at the end: nothing here needs freeing if R raises.
  SEXP bad = PROTECT(Rf_allocVector(REALSXP, n));
  R_xlen_t n_bad = 0;
  double *bad_at = REAL(bad);
  for (R_xlen_t i = 0; i < n; ++i) {
    const SEXP s = STRING_ELT(x, i);
    const span v = s == NA_STRING ? span{nullptr, nullptr} : trimmed(s);
    bool ok = true;
    if (kind == REALSXP) {
      double d = NA_REAL;
      if (!v.empty()) {
        ok = t == type_double ? read_double(v, &d)
             : t == type_date ? read_date(v, &d)
                              : read_datetime(v, &d);
        if (!ok) d = NA_REAL;
      }
      REAL(value)[i] = d;
    } else {
      int k = kind == LGLSXP ? NA_LOGICAL : NA_INTEGER;
      if (!v.empty()) {
        ok = t == type_logical ? read_logical(v, &k, false)
                               : read_integer(v, &k);
        if (!ok) k = kind == LGLSXP ? NA_LOGICAL : NA_INTEGER;
      }
      if (kind == LGLSXP) {
        LOGICAL(value)[i] = k;
      } else {
        INTEGER(value)[i] = k;
      }
    }
    if (!ok) bad_at[n_bad++] = static_cast<double>(i + 1);
  }
  SEXP positions = PROTECT(Rf_allocVector(REALSXP, n_bad));
  if (n_bad > 0) std::memcpy(REAL(positions), bad_at, sizeof(double) * n_bad);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(out, 0, value);
  SET_VECTOR_ELT(out, 1, positions);
  UNPROTECT(4);
  return out;
}
