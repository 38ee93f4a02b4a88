// XPath evaluations that must stop and numbers that must not depend on the
// process: string work charged against the budget, the cancel check, and
// number conversion under another LC_NUMERIC; beside them the small
// faults of the function library (round(-0), concat() arity, bytes that are
// not UTF-8).
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "decimal.h"
#include "qelml.h"

namespace {

struct Doc {
  qel_document *doc = nullptr;
  explicit Doc(const std::string &xml) {
    qel_options o;
    qel_options_init(&o);
    o.max_text = 64u << 20;
    qel_error e;
    EXPECT_EQ(qel_tree_parse(&doc, xml.data(), xml.size(), &o, &e), QEL_OK)
        << e.message;
  }
  ~Doc() { qel_document_free(doc); }
};

struct Program {
  qel_xpath *xp = nullptr;
  qel_xpath_error err;
  explicit Program(const std::string &expr) {
    qel_xpath_compile(&xp, expr.data(), expr.size(), nullptr, 0, &err);
  }
  ~Program() { qel_xpath_free(xp); }
};

struct Eval {
  qel_xpath_eval *ev = nullptr;
  Eval() { EXPECT_EQ(qel_xpath_eval_new(&ev), QEL_OK); }
  ~Eval() { qel_xpath_eval_free(ev); }
};

// string() of expr at the root element, or "error: MESSAGE".
std::string string_of(const Doc &d, const std::string &expr,
                      uint64_t budget = 0) {
  Program p(expr);
  if (!p.xp) return std::string("error: ") + p.err.message;
  Eval e;
  qel_xpath_set_budget(e.ev, budget);
  qel_slice s;
  qel_xpath_error err;
  if (qel_xpath_string(e.ev, p.xp, d.doc, qel_root(d.doc), &s, nullptr, &err) !=
      QEL_OK)
    return std::string("error: ") + err.message;
  return std::string(s.data, s.len);
}

// A root with one long text t (`bytes` bytes of "a b ", ending in "z") and
// `many` empty elements e.
std::string big_text_doc(size_t bytes, int many) {
  std::string t;
  while (t.size() + 4 < bytes) t += "a b ";
  t += "z";
  std::string xml = "<r><t>" + t + "</t><u>" + t + "</u>";
  for (int i = 0; i < many; ++i) xml += "<e/>";
  return xml + "</r>";
}

}  // namespace

// Each expression touches the long text once per e; with 64 e and 256 KB
// that is 16 MB of string work, a million units: far over a budget of
// 200,000, though only a few hundred nodes are visited.
TEST(XPathWork, StringWorkIsChargedByTheBytesTouched) {
  Doc d(big_text_doc(256 * 1024, 64));
  const char *const exprs[] = {
      "count(//e[string-length(/r/t) > 0])",
      "count(//e[substring(/r/t, 2) != ''])",
      "count(//e[normalize-space(/r/t) != ''])",
      "count(//e[contains(/r/t, 'zz')])",
      "count(//e[contains(/r/t, 'a b a b a c')])",
      "count(//e[starts-with(/r/t, /r/u)])",
      "count(//e[substring-before(/r/t, 'z') != ''])",
      "count(//e[substring-after(/r/t, 'a') != ''])",
      "count(//e[concat(/r/t, 'x') != ''])",
      "count(//e[string(/r) != ''])",
      "count(//e[/r/t = /r/u])",
      "count(//e[/r/t = string(/r/u)])",
      "count(//e[number(/r/t) = 1])",
      "count(//e[translate(/r/t, 'ab', 'AB') != ''])",
      "count(//e[sum(/r/t) = 1])",
  };
  for (const char *expr : exprs) {
    Program p(expr);
    ASSERT_NE(p.xp, nullptr) << expr;
    Eval e;
    qel_xpath_set_budget(e.ev, 200000);
    double n;
    qel_xpath_error err;
    EXPECT_EQ(qel_xpath_number(e.ev, p.xp, d.doc, 0, &n, nullptr, &err),
              QEL_ERR_CANCELLED)
        << expr;
    EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_BUDGET) << expr;
    // Under the default budget the same expression finishes.
    qel_xpath_set_budget(e.ev, 0);
    EXPECT_EQ(qel_xpath_number(e.ev, p.xp, d.doc, 0, &n, nullptr, &err), QEL_OK)
        << expr << ": " << err.message;
  }
}

// The charge is the documented rate: reading a text of n bytes once costs
// n / QEL_XPATH_BYTES_PER_UNIT units and a little more, not one unit.
TEST(XPathWork, ChargeFollowsTheDocumentedRate) {
  const size_t bytes = 1 << 20;
  Doc d(big_text_doc(bytes, 0));
  for (const char *expr : {"string-length(t)", "string(.)"}) {
    Program p(expr);
    Eval e;
    qel_slice s;
    qel_xpath_error err;
    ASSERT_EQ(
        qel_xpath_string(e.ev, p.xp, d.doc, qel_root(d.doc), &s, nullptr, &err),
        QEL_OK);
    const uint64_t work = qel_xpath_work(e.ev);
    EXPECT_GE(work, bytes / QEL_XPATH_BYTES_PER_UNIT) << expr;
    EXPECT_LE(work, 4 * bytes / QEL_XPATH_BYTES_PER_UNIT) << expr;
  }
  // Counting is right across the word-at-a-time path and its tail.
  EXPECT_EQ(string_of(d,
                      "string-length('\xc3\xa9t\xc3\xa9 \xe2\x82\xac "
                      "\xf0\x9f\x98\x80 abcdefghij')"),
            "18");
}

namespace {

struct CancelState {
  int calls = 0;
  int stop_after = -1;  // never
  uint64_t work_seen = 0;
};

int32_t cancel_after(void *data) {
  CancelState *s = static_cast<CancelState *>(data);
  ++s->calls;
  return s->stop_after >= 0 && s->calls > s->stop_after;
}

}  // namespace

TEST(XPathWork, CancelCheckRunsAtCheckpointsAndStops) {
  std::string xml = "<r>";
  for (int i = 0; i < 2000; ++i) xml += "<a><b/></a>";
  xml += "</r>";
  Doc d(xml);
  // Quadratic: about 2000 * 6000 units.
  Program p("count(//a[count(//b) > 0])");
  ASSERT_NE(p.xp, nullptr);
  Eval e;
  CancelState quiet;
  qel_xpath_set_cancel(e.ev, cancel_after, &quiet);
  double n;
  qel_xpath_error err;
  ASSERT_EQ(qel_xpath_number(e.ev, p.xp, d.doc, 0, &n, nullptr, &err), QEL_OK);
  EXPECT_EQ(n, 2000);
  const uint64_t work = qel_xpath_work(e.ev);
  // One call each time the work passes the next checkpoint: at most one
  // per interval, and no interval much longer than one scan of the nodes.
  EXPECT_LE(quiet.calls, static_cast<int>(work / QEL_XPATH_CHECK_INTERVAL));
  EXPECT_GE(quiet.calls,
            static_cast<int>(work / (QEL_XPATH_CHECK_INTERVAL + 8000)));
  EXPECT_GT(quiet.calls, 100);

  CancelState stop;
  stop.stop_after = 3;
  qel_xpath_set_cancel(e.ev, cancel_after, &stop);
  EXPECT_EQ(qel_xpath_number(e.ev, p.xp, d.doc, 0, &n, nullptr, &err),
            QEL_ERR_CANCELLED);
  EXPECT_EQ(err.code, (uint32_t)QEL_XPATH_E_CANCELLED);
  EXPECT_STREQ(err.message, "evaluation cancelled");
  EXPECT_EQ(stop.calls, 4);
  EXPECT_LE(qel_xpath_work(e.ev), 5u * QEL_XPATH_CHECK_INTERVAL);
  EXPECT_TRUE(std::isnan(n));

  // Long string work is checked while it runs, not only between nodes.
  Doc big(big_text_doc(8 << 20, 0));
  Program len("string-length(t)");
  CancelState stop_strings;
  stop_strings.stop_after = 0;
  qel_xpath_set_cancel(e.ev, cancel_after, &stop_strings);
  EXPECT_EQ(qel_xpath_number(e.ev, len.xp, big.doc, qel_root(big.doc), &n,
                             nullptr, &err),
            QEL_ERR_CANCELLED);
  EXPECT_LT(qel_xpath_work(e.ev), (8u << 20) / QEL_XPATH_BYTES_PER_UNIT);

  // Removed again, the evaluation runs to the end.
  qel_xpath_set_cancel(e.ev, nullptr, nullptr);
  EXPECT_EQ(qel_xpath_number(e.ev, p.xp, d.doc, 0, &n, nullptr, &err), QEL_OK);
  qel_xpath_set_cancel(nullptr, cancel_after, &stop);  // ignored
}

TEST(XPathWork, FunctionLibraryFaults) {
  Doc d("<r><a>1</a></r>");
  std::string many = "concat(";
  for (int i = 0; i < 300; ++i) many += i ? ",'x'" : "'x'";
  many += ")";
  struct Case {
    std::string expr, want;
  } cases[] = {
      {"1 div round(-0)", "-Infinity"},
      {"1 div round(-0.5)", "-Infinity"},
      {"1 div round(-0.2)", "-Infinity"},
      {"1 div round(0)", "Infinity"},
      {"round(0.49999999999999994)", "0"},
      {"round(-1.5)", "-1"},
      {"round(2.5)", "3"},
      {"round(4503599627370497)", "4503599627370497"},
      {"string-length(" + many + ")", "300"},
      {"concat('a')", "error: wrong number of arguments to concat() at 10"},
      {"'\xff'", "error: invalid UTF-8 at 1"},
      {"a\xc3", "error: invalid UTF-8 at 1"},
      {"'\xc0\xaf'", "error: invalid UTF-8 at 1"},
      {"'\xed\xa0\x80'", "error: invalid UTF-8 at 1"},
      {"'\xf4\x90\x80\x80'", "error: invalid UTF-8 at 1"},
      {"'\xe2\x82'", "error: invalid UTF-8 at 1"},
      {"'\xe2\x82\xac\xf0\x9f\x98\x80'", "\xe2\x82\xac\xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) EXPECT_EQ(string_of(d, c.expr), c.want) << c.expr;
}

// Numbers read and written by the evaluator, correctly rounded; the same
// under a locale whose decimal point is a comma.
namespace {

void check_numbers() {
  Doc d("<r><n>1.5</n><m>-0.000123</m></r>");
  struct Case {
    const char *expr, *want;
  } cases[] = {
      {"1.5", "1.5"},
      {"number('1.5') * 2", "3"},
      {"n + 1", "2.5"},
      {"m", "-0.000123"},
      {"number(m) * 10", "-0.0012300000000000002"},
      {"0.1 + 0.2", "0.30000000000000004"},
      {"1 div 3", "0.3333333333333333"},
      {"number('  12.50 ')", "12.5"},
      {"number('1,5')", "NaN"},
      {"123456789012345678", "123456789012345680"},
      {"1e3", "error: expected an operator at 1"},
      // Halfway between two doubles: to even, unless a digit further on
      // (here the 900th after the point) tips it.
      {"number('9007199254740993')", "9007199254740992"},
      {"number('9007199254740995')", "9007199254740996"},
  };
  for (const Case &c : cases) EXPECT_EQ(string_of(d, c.expr), c.want) << c.expr;
  const std::string tipped =
      "number('9007199254740993." + std::string(900, '0') + "1')";
  EXPECT_EQ(string_of(d, tipped), "9007199254740994");
  const std::string tiny = "number('0." + std::string(323, '0') + "494066')";
  EXPECT_EQ(string_of(d, tiny + " * 2 = " + tiny + " + " + tiny), "true");
  EXPECT_EQ(string_of(d, tiny + " > 0"), "true");
  EXPECT_EQ(qel_decimal::parse("1.7976931348623158e308", 22),
            1.7976931348623157e308);
  EXPECT_EQ(qel_decimal::parse("-2.5e-3", 7), -0.0025);
  EXPECT_EQ(qel_decimal::parse("1.5", 3), 1.5);
}

}  // namespace

TEST(XPathWork, NumbersAreRoundedCorrectly) { check_numbers(); }

TEST(XPathWork, NumbersDoNotDependOnTheNumericLocale) {
  const char *const comma_locales[] = {
      "de_DE.UTF-8", "de_DE.utf8",  "de_DE",      "fr_FR.UTF-8",
      "fr_FR.utf8",  "nl_NL.UTF-8", "ru_RU.UTF-8"};
  std::string old = std::setlocale(LC_NUMERIC, nullptr);
  const char *found = nullptr;
  for (const char *name : comma_locales) {
    if (std::setlocale(LC_NUMERIC, name) &&
        std::strcmp(std::localeconv()->decimal_point, ",") == 0) {
      found = name;
      break;
    }
  }
  if (!found) {
    std::setlocale(LC_NUMERIC, old.c_str());
    GTEST_SKIP() << "no locale with a decimal comma is installed";
  }
  check_numbers();
  std::setlocale(LC_NUMERIC, old.c_str());
}

// substring() and normalize-space() scan eight bytes at a time; against
// their definitions, character by character, over strings of one- to
// four-byte characters and white space.
TEST(XPathWork, WordAtATimeScansAgreeWithTheDefinitions) {
  const char *const pieces[] = {
      "a",  "b",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ",
      "\t", "\n", "  "};
  unsigned seed = 12345;
  auto next = [&seed]() {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  Doc d("<r/>");
  for (int round = 0; round < 60; ++round) {
    std::vector<std::string> chars;
    std::string s;
    const int len = static_cast<int>(next() % 40);
    for (int i = 0; i < len; ++i) {
      std::string p = pieces[next() % 9];
      s += p;
      for (size_t k = 0; k < p.size();) {  // "  " is two characters
        size_t l = (static_cast<unsigned char>(p[k]) >= 0xF0)   ? 4
                   : (static_cast<unsigned char>(p[k]) >= 0xE0) ? 3
                   : (static_cast<unsigned char>(p[k]) >= 0xC0) ? 2
                                                                : 1;
        chars.push_back(p.substr(k, l));
        k += l;
      }
    }
    // normalize-space by its definition
    std::string want_ns;
    bool pending = false;
    for (const std::string &c : chars) {
      if (c == " " || c == "\t" || c == "\n") {
        pending = !want_ns.empty();
        continue;
      }
      if (pending) want_ns += " ";
      pending = false;
      want_ns += c;
    }
    const std::string lit = "'" + s + "'";
    EXPECT_EQ(string_of(d, "normalize-space(" + lit + ")"), want_ns) << s;
    EXPECT_EQ(string_of(d, "string-length(" + lit + ")"),
              std::to_string(chars.size()));
    for (int start = -2; start <= len + 2; start += 1 + (start > 3 ? 3 : 0)) {
      for (int take : {-1, 0, 1, 3, 9, 100}) {
        std::string want;
        for (size_t i = 0; i < chars.size(); ++i) {
          const int pos = static_cast<int>(i) + 1;
          if (pos >= start && pos < start + take) want += chars[i];
        }
        const std::string args =
            lit + ", " + std::to_string(start) + ", " + std::to_string(take);
        EXPECT_EQ(string_of(d, "substring(" + args + ")"), want) << args;
      }
      std::string rest;
      for (size_t i = 0; i < chars.size(); ++i)
        if (static_cast<int>(i) + 1 >= start) rest += chars[i];
      EXPECT_EQ(
          string_of(d, "substring(" + lit + ", " + std::to_string(start) + ")"),
          rest);
    }
  }
  EXPECT_EQ(string_of(d, "substring('abc', 0 div 0)"), "");
  EXPECT_EQ(string_of(d, "substring('abc', -1 div 0, 1 div 0)"), "");
  EXPECT_EQ(string_of(d, "substring('abc', -1 div 0)"), "abc");
  EXPECT_EQ(string_of(d, "substring('abc', 2, 1 div 0)"), "bc");
  EXPECT_EQ(string_of(d, "substring('abc', 1 div 0)"), "");
}
