// The lexical forms of the column types, by XML Schema's rules: logical,
// integer (within R's integer range), double, date and date-time.  The
// structure survey guesses a path's types with them and the package's typed
// columns read values with them, so a guess and the reading that follows it
// cannot disagree.
//
// Every reader takes a value with XML white space removed at both ends
// (lex_trim) and either accepts the whole of it or refuses it.
#ifndef QELML_ENGINE_LEXICAL_H
#define QELML_ENGINE_LEXICAL_H

#include <cstdint>
#include <cstring>
#include <limits>

#include "decimal.h"

namespace qel_lexical {

struct span {
  const char *p;
  const char *end;
  bool empty() const { return p == end; }
  size_t size() const { return static_cast<size_t>(end - p); }
};

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// len bytes at p without XML white space at either end.
inline span trim(const char *p, uint64_t len) {
  const char *end = p + len;
  while (p < end && is_space(*p)) ++p;
  while (end > p && is_space(end[-1])) --end;
  return {p, end};
}

inline bool equals(span v, const char *word) {
  const size_t n = std::strlen(word);
  return v.size() == n && std::memcmp(v.p, word, n) == 0;
}

// Reads exactly `count` digits at p, advancing it.
inline bool digits(const char *&p, const char *end, int count, int *out) {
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
inline bool read_logical(span v, int *out, bool words_only) {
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
inline bool read_integer(span v, int *out) {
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
// and "NaN"; no hexadecimal, no other spellings of infinity.  The
// conversion is the XPath evaluator's, so that a typed column and number()
// agree to the last bit; a null out checks the syntax only.
inline bool read_double(span v, double *out) {
  if (equals(v, "NaN")) {
    if (out) *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  const char *p = v.p;
  bool negative = false;
  if (p < v.end && (*p == '+' || *p == '-')) negative = *p++ == '-';
  if (equals(span{p, v.end}, "INF")) {
    if (out)
      *out = negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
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
  if (out) *out = qel_decimal::parse(v.p, static_cast<size_t>(v.end - v.p));
  return true;
}

inline bool leap_year(long long y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

inline int days_in_month(long long y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap_year(y) ? 29 : days[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
inline double days_from_civil(long long y, int m, int d) {
  y -= m <= 2;
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const long long yoe = y - era * 400;
  const long long doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return static_cast<double>(era * 146097 + doe - 719468);
}

// [-]YYYY-MM-DD, the year of four or more digits (at most nine).
inline bool read_ymd(const char *&p, const char *end, double *days) {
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
inline bool read_zone(const char *&p, const char *end, double *offset) {
  *offset = 0;
  if (p == end) return true;
  if (*p == 'Z') {
    ++p;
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

// A date with an optional zone, in days since the epoch; the zone is
// checked and then dropped (an R Date has none).
inline bool read_date(span v, double *out) {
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
inline bool read_datetime(span v, double *out) {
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

// The types a guess can choose, as bits.
enum : uint32_t {
  type_logical = 1,
  type_integer = 2,
  type_double = 4,
  type_date = 8,
  type_datetime = 16,
  type_all = 31
};

// The types one value reads as when guessing (logical by its words only);
// all of them for a value that is empty after trimming, which is missing
// rather than malformed.
inline uint32_t guess_types(const char *data, uint64_t len) {
  const span v = trim(data, len);
  if (v.empty()) return type_all;
  uint32_t t = 0;
  int i = 0;
  double d = 0;
  if (read_logical(v, &i, true)) t |= type_logical;
  if (read_integer(v, &i)) t |= type_integer;
  if (read_double(v, nullptr)) t |= type_double;
  if (read_date(v, &d)) t |= type_date;
  if (read_datetime(v, &d)) t |= type_datetime;
  return t;
}

}  // namespace qel_lexical

#endif  // QELML_ENGINE_LEXICAL_H
