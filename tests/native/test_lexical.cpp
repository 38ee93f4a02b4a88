// The lexical forms of the column types (lexical.h): what the survey's
// guess accepts is what the typed columns read, value by value.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lexical.h"

namespace {

using namespace qel_lexical;

// One value, with the mask of column types expected to accept it, built from the type_* flags.
struct Case {
  const char *value;
  uint32_t types;
};

// For each value, guess_types must return exactly the expected mask. Each reader must then succeed
// on the trimmed value exactly when its type's bit is set, so the survey's guess and the typed
// readers cannot disagree.
TEST(Lexical, TheGuessAcceptsWhatTheReadersRead) {
  const uint32_t L = type_logical, I = type_integer, D = type_double,
                 Y = type_date, T = type_datetime;
  // The cases sit on boundaries. Blank values fit every type, and 2147483648 is past the 32-bit
  // range so it is only a double. INF, -INF and NaN are accepted only as spelled here. Dates check
  // leap years, zone offsets up to +14:00, and that a year of more than four digits does not start
  // with zero. 24:00:00 is the only hour-24 time, and a datetime needs its seconds.
  const std::vector<Case> cases = {
      {"", type_all},
      {" \t\n", type_all},
      {"true", L},
      {" false ", L},
      {"1", I | D},  // a flag only by its words
      {"-2147483647", I | D},
      {"2147483648", D},
      {"+12", I | D},
      {"1e5", D},
      {"1.", D},
      {".5", D},
      {"e5", 0},
      {"1e", 0},
      {"INF", D},
      {"-INF", D},
      {"NaN", D},
      {"inf", 0},
      {"0x10", 0},
      {"2024-02-29", Y},
      {"2023-02-29", 0},
      {"10000-01-01", Y},
      {"01000-01-01", 0},
      {"-0044-03-15", Y},
      {"2024-01-01Z", Y},
      {"2024-01-01+14:00", Y},
      {"2024-01-01+14:01", 0},
      {"2024-01-01T24:00:00", T},
      {"2024-01-01T24:00:01", 0},
      {"2024-01-01 12:00:00.5Z", T},
      {"2024-01-01T12:00", 0},
      {"yes", 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.value);
    const std::string v = c.value;
    EXPECT_EQ(guess_types(v.data(), v.size()), c.types);
    const span s = trim(v.data(), v.size());
    // Blank values stop here: the readers are only tried on non-empty spans.
    if (s.empty()) continue;
    int i = 0;
    double d = 0;
    // Passing true limits logicals to their words, which is why "1" carries no L bit.
    EXPECT_EQ(read_logical(s, &i, true), (c.types & L) != 0);
    EXPECT_EQ(read_integer(s, &i), (c.types & I) != 0);
    EXPECT_EQ(read_double(s, &d), (c.types & D) != 0);
    EXPECT_EQ(read_date(s, &d), (c.types & Y) != 0);
    EXPECT_EQ(read_datetime(s, &d), (c.types & T) != 0);
  }
}

TEST(Lexical, ValuesReadAsTheirTypes) {
  auto sp = [](const char *v) { return trim(v, std::strlen(v)); };
  int i = 0;
  double d = 0;
  // With false, the digit 1 is also a logical, read as 1.
  EXPECT_TRUE(read_logical(sp("1"), &i, false));
  EXPECT_EQ(i, 1);
  EXPECT_FALSE(read_logical(sp("1"), &i, true));
  EXPECT_TRUE(read_integer(sp(" -42 "), &i));
  EXPECT_EQ(i, -42);
  EXPECT_TRUE(read_double(sp("2.5e-1"), &d));
  EXPECT_EQ(d, 0.25);
  EXPECT_TRUE(read_double(sp("-INF"), &d));
  EXPECT_TRUE(std::isinf(d) && d < 0);
  EXPECT_TRUE(read_double(sp("NaN"), &d));
  EXPECT_TRUE(std::isnan(d));
  // Dates read as days from 1970-01-01, and a date's zone offset does not shift the day, so
  // 1970-01-02+05:00 is day 1 and the day before the epoch is -1.
  EXPECT_TRUE(read_date(sp("1970-01-02+05:00"), &d));
  EXPECT_EQ(d, 1);
  EXPECT_TRUE(read_date(sp("1969-12-31"), &d));
  EXPECT_EQ(d, -1);
  // Datetimes read as seconds from the epoch in UTC. 01:00:00 at +01:00 is 0, 24:00:00 is the next
  // midnight at 86400, and a value without a zone is read as UTC with its fraction kept.
  EXPECT_TRUE(read_datetime(sp("1970-01-01T01:00:00+01:00"), &d));
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(read_datetime(sp("1970-01-01T24:00:00Z"), &d));
  EXPECT_EQ(d, 86400);
  EXPECT_TRUE(read_datetime(sp("1970-01-01 00:00:01.5"), &d));
  EXPECT_EQ(d, 1.5);
}

}  // namespace
