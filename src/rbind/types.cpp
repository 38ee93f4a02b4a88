// Typed record columns: character vectors of XML values read as integers,
// doubles, logicals, dates or date-times, by XML Schema's lexical rules.
//
// Every reader takes the value with XML white space removed at both ends
// (Schema collapses white space for all of these types) and either accepts
// the whole of it or refuses it.  An empty value is missing, not malformed.
#include <R_ext/Utils.h>

#include <cmath>
#include <cstring>

#include "decimal.h"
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

struct span {
  const char *p;
  const char *end;
  bool empty() const { return p == end; }
  size_t size() const { return static_cast<size_t>(end - p); }
};

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

span trimmed(SEXP s) {
  const char *p = CHAR(s);
  const char *end = p + LENGTH(s);
  while (p < end && is_space(*p)) ++p;
  while (end > p && is_space(end[-1])) --end;
  return {p, end};
}

bool equals(span v, const char *word) {
  const size_t n = std::strlen(word);
  return v.size() == n && std::memcmp(v.p, word, n) == 0;
}

// Reads exactly `count` digits at p, advancing it.
bool digits(const char *&p, const char *end, int count, int *out) {
  int value = 0;
  for (int i = 0; i < count; ++i) {
    if (p == end || !is_digit(*p)) return false;
    value = value * 10 + (*p++ - '0');
  }
  *out = value;
  return true;
}

// "true", "false", "1", "0".  With words_only, the digits are refused: a
// guessed column of 0s and 1s is more likely a count than a flag.
bool read_logical(span v, int *out, bool words_only) {
  if (equals(v, "true") || (!words_only && equals(v, "1"))) {
    *out = 1;
    return true;
  }
  if (equals(v, "false") || (!words_only && equals(v, "0"))) {
    *out = 0;
    return true;
  }
  return false;
}

// An optional sign and decimal digits, within R's integer range (whose
// smallest value is taken by NA).
bool read_integer(span v, int *out) {
  const char *p = v.p;
  bool negative = false;
  if (p < v.end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (p == v.end) return false;
  long long value = 0;
  for (; p < v.end; ++p) {
    if (!is_digit(*p)) return false;
    value = value * 10 + (*p - '0');
    if (value > 2147483647LL) return false;
  }
  *out = static_cast<int>(negative ? -value : value);
  return true;
}

// Decimal and exponent forms with an optional sign, "INF", "+INF", "-INF"
// and "NaN"; no hexadecimal, no other spellings of infinity.
bool read_double(span v, double *out) {
  if (equals(v, "NaN")) {
    *out = R_NaN;
    return true;
  }
  const char *p = v.p;
  bool negative = false;
  if (p < v.end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  span rest{p, v.end};
  if (equals(rest, "INF")) {
    *out = negative ? R_NegInf : R_PosInf;
    return true;
  }
  int mantissa = 0;
  while (p < v.end && is_digit(*p)) ++p, ++mantissa;
  if (p < v.end && *p == '.') {
    ++p;
    while (p < v.end && is_digit(*p)) ++p, ++mantissa;
  }
  if (mantissa == 0) return false;
  if (p < v.end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < v.end && (*p == '+' || *p == '-')) ++p;
    int exponent = 0;
    while (p < v.end && is_digit(*p)) ++p, ++exponent;
    if (exponent == 0) return false;
  }
  if (p != v.end) return false;
  // The syntax is checked; the conversion is the XPath evaluator's, so a
  // typed column and number() agree to the last bit.
  *out = qel_decimal::parse(v.p, static_cast<size_t>(v.end - v.p));
  return true;
}

bool leap_year(long long y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

int days_in_month(long long y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
double days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<double>(era * 146097 + doe - 719468);
}

// [-]YYYY-MM-DD, the year of four or more digits (at most nine).
bool read_ymd(const char *&p, const char *end, double *days) {
  bool negative = false;
  if (p < end && *p == '-') negative = true, ++p;
  long long year = 0;
  int width = 0;
  while (p < end && is_digit(*p) && width < 10)
    year = year * 10 + (*p++ - '0'), ++width;
  if (width < 4 || width > 9) return false;
  if (width > 4 && *(p - width) == '0')
    return false;  // no padding past four digits
  if (negative) year = -year;
  int month = 0, day = 0;
  if (p == end || *p++ != '-' || !digits(p, end, 2, &month)) return false;
  if (p == end || *p++ != '-' || !digits(p, end, 2, &day)) return false;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month))
    return false;
  *days = days_from_civil(year, month, day);
  return true;
}

// "Z", or +hh:mm / -hh:mm within 14 hours; the offset in seconds east of UTC.
bool read_zone(const char *&p, const char *end, double *offset) {
  if (p == end) {
    *offset = 0;
    return true;
  }
  if (*p == 'Z') {
    ++p;
    *offset = 0;
    return true;
  }
  if (*p != '+' && *p != '-') return false;
  const double sign = *p++ == '-' ? -1 : 1;
  int hours = 0, minutes = 0;
  if (!digits(p, end, 2, &hours) || p == end || *p++ != ':' ||
      !digits(p, end, 2, &minutes))
    return false;
  if (minutes > 59 || hours > 14 || (hours == 14 && minutes != 0)) return false;
  *offset = sign * (hours * 3600.0 + minutes * 60.0);
  return true;
}

// A date with an optional zone; the zone is checked and then dropped, since
// an R Date has none.
bool read_date(span v, double *out) {
  const char *p = v.p;
  double days = 0, offset = 0;
  if (!read_ymd(p, v.end, &days) || !read_zone(p, v.end, &offset) || p != v.end)
    return false;
  *out = days;
  return true;
}

// Date, 'T' (or a space), hh:mm:ss with optional fraction, optional zone;
// seconds since the epoch in UTC.  A value without zone is taken as UTC.
// 24:00:00 is the end of the day, that is midnight of the next.
bool read_datetime(span v, double *out) {
  const char *p = v.p;
  const char *end = v.end;
  double days = 0;
  if (!read_ymd(p, end, &days)) return false;
  if (p == end || (*p != 'T' && *p != ' ')) return false;
  ++p;
  int hours = 0, minutes = 0, seconds = 0;
  if (!digits(p, end, 2, &hours) || p == end || *p++ != ':' ||
      !digits(p, end, 2, &minutes) || p == end || *p++ != ':' ||
      !digits(p, end, 2, &seconds))
    return false;
  double fraction = 0;
  bool fraction_zero = true;
  if (p < end && *p == '.') {
    ++p;
    double scale = 0.1;
    const char *first = p;
    while (p < end && is_digit(*p)) {
      fraction += (*p - '0') * scale;
      if (*p != '0') fraction_zero = false;
      scale /= 10;
      ++p;
    }
    if (p == first) return false;
  }
  double offset = 0;
  if (!read_zone(p, end, &offset) || p != end) return false;
  if (minutes > 59 || seconds > 59) return false;
  if (hours > 24 ||
      (hours == 24 && (minutes != 0 || seconds != 0 || !fraction_zero)))
    return false;
  *out = days * 86400.0 + hours * 3600.0 + minutes * 60.0 + seconds + fraction -
         offset;
  return true;
}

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
