// Decimal numbers to doubles and back, the same in every locale.
//
// strtod() and printf() read and write the decimal point of LC_NUMERIC, so
// "1.5" can read as 1 and 1.5 print as "1,5".  Here the decimal point never
// reaches them: a number is handed to strtod() as its significant digits
// and a power of ten ("15e-1"), which every locale reads alike and which
// the C library rounds correctly; printf's digits are taken whatever
// character it puts between them.  Header-only, so the XPath evaluator and
// the typed columns of the R binding share one conversion.
#ifndef QELML_ENGINE_DECIMAL_H
#define QELML_ENGINE_DECIMAL_H

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qel_decimal {

// Significant digits kept: a double's halfway points have at most 767, so
// any further digits only matter as "some were not zero", which one extra
// non-zero digit keeps for the rounding.
const size_t kept_digits = 800;

// digits[0 .. n-1] (no sign, no point) times ten to the power exp10,
// correctly rounded.
inline double from_digits(const char *digits, size_t n, long long exp10) {
  if (n == 0) return 0.0;
  // Far outside a double's range the value is 0 or infinity either way;
  // clamping keeps the exponent's text short.
  if (exp10 > 100000000LL) exp10 = 100000000LL;
  if (exp10 < -100000000LL) exp10 = -100000000LL;
  char buf[kept_digits + 32];
  if (n > kept_digits + 1) n = kept_digits + 1;
  std::memcpy(buf, digits, n);
  // The exponent by hand: printf's %lld is not everywhere.
  char *q = buf + n;
  *q++ = 'e';
  if (exp10 < 0) {
    *q++ = '-';
    exp10 = -exp10;
  }
  char rev[24];
  int k = 0;
  do {
    rev[k++] = static_cast<char>('0' + exp10 % 10);
    exp10 /= 10;
  } while (exp10 > 0);
  while (k > 0) *q++ = rev[--k];
  *q = '\0';
  return std::strtod(buf, nullptr);
}

// The value of p[0 .. n-1], which the caller has checked to be
// [+-]? digits* ('.' digits*)? ([eE] [+-]? digits+)? with at least one
// digit before the exponent.  Correctly rounded; overflow gives infinity.
inline double parse(const char *p, size_t n) {
  size_t i = 0;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
  char digits[kept_digits + 1];
  size_t k = 0;
  long long exp10 = 0;
  bool point = false, dropped = false;
  for (; i < n; ++i) {
    const char c = p[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (k == 0 && c == '0') {
      if (point) --exp10;  // a leading zero after the point
      continue;
    }
    if (k < kept_digits) {
      digits[k++] = c;
      if (point) --exp10;
    } else {
      if (c != '0') dropped = true;
      if (!point) ++exp10;
    }
  }
  if (dropped) {
    digits[k++] = '1';
    --exp10;
  }
  if (i < n && (p[i] == 'e' || p[i] == 'E')) {
    ++i;
    bool eneg = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) eneg = p[i++] == '-';
    long long e = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; ++i)
      if (e < 1000000000LL) e = e * 10 + (p[i] - '0');
    exp10 += eneg ? -e : e;
  }
  const double v = from_digits(digits, k, exp10);
  return negative ? -v : v;
}

// The shortest significant digits (at most 17) that read back as x, a
// finite non-zero double, into digits (room for 17, no terminator), and the
// power of ten of the first one: x = 0.d1d2... * 10^(exp10 + 1).  Returns
// the number of digits; trailing zeros are dropped.
inline int shortest(double x, char *digits, int *exp10) {
  if (x < 0) x = -x;
  char buf[64];
  int nd = 0;
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*e", prec - 1, x);
    // d<point>ddd e[+-]XX: every digit before the 'e', whatever the point.
    const char *q = buf;
    nd = 0;
    while (*q && *q != 'e' && *q != 'E') {
      if (*q >= '0' && *q <= '9' && nd < 17) digits[nd++] = *q;
      ++q;
    }
    *exp10 = *q ? std::atoi(q + 1) : 0;
    if (from_digits(digits, static_cast<size_t>(nd), *exp10 - (nd - 1)) == x)
      break;
  }
  while (nd > 1 && digits[nd - 1] == '0') --nd;
  return nd;
}

}  // namespace qel_decimal

#endif  // QELML_ENGINE_DECIMAL_H
