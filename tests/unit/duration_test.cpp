/*
 * Tests parseDuration and formatDuration on signed durations held as int64 nanoseconds, written as
 * decimal numbers each followed by a unit and summed. A bare "0" is the only number without a
 * unit. The cases pin both ends of the int64 range and every overflow path. A refused text must
 * leave the output untouched, and every formatted value must parse back to the same number.
 */
#include "steps/duration.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// Unit sizes in nanoseconds; Hour is 3.6e12, so products of the hour counts used here stay within
// int64 only up to the limits tested.
constexpr std::int64_t Us = 1000;
constexpr std::int64_t Ms = 1000 * Us;
constexpr std::int64_t Sec = 1000 * Ms;
constexpr std::int64_t Min = 60 * Sec;
constexpr std::int64_t Hour = 60 * Min;
constexpr std::int64_t Lowest = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t Highest = std::numeric_limits<std::int64_t>::max();

// Digits finer than a nanosecond are dropped, not rounded: "0.5ns" gives 0 and "1.0000000001s"
// gives exactly Sec. Repeated units add, so "10m10m" is 20 minutes.
TEST(Duration, ParsesTheNotation) {
  struct Case {
    const char* in;
    std::int64_t ns;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"-0s", 0},
      {"5s", 5 * Sec},
      {"+5s", 5 * Sec},
      {"-5s", -5 * Sec},
      {"300ms", 300 * Ms},
      {"1.5h", 90 * Min},
      {"-1.5h", -90 * Min},
      {".5s", 500 * Ms},
      {"5.s", 5 * Sec},
      {"2h45m", 2 * Hour + 45 * Min},
      {"1h1m1s1ms1us1ns", Hour + Min + Sec + Ms + Us + 1},
      {"3us", 3 * Us},
      {"3\u00b5s", 3 * Us},
      {"3\u03bcs", 3 * Us},
      {"1s500ms", 1500 * Ms},
      {"10m10m", 20 * Min},
      {"0.5ns", 0},
      {"1.0000000001s", Sec},
      {"1.000000001s", Sec + 1},
      {"0.1h", 6 * Min},
      {"1.00000000000000000000000000001s", Sec},
      {"007s", 7 * Sec},
      {"9223372036854775807ns", Highest},
      {"-9223372036854775808ns", Lowest},
      {"2562047h47m16.854775807s", Highest},
      {"-2562047h47m16.854775808s", Lowest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    // Starting from 42 shows the parser really wrote the value, even when the expected result is
    // 0.
    std::int64_t ns = 42;
    ASSERT_TRUE(steps::parseDuration(c.in, &ns));
    EXPECT_EQ(ns, c.ns);
  }
}

// Units are case-sensitive, blanks and exponents are refused, and a sign is allowed only at the
// very start. "00" and "10" need a unit because only "0" stands alone. Overflow is caught in the
// digits, the product and the sum: 2562048h is 2562048 × 3.6e12 = 9223372800000000000, above
// 9223372036854775807.
TEST(Duration, RefusesWhatIsNotTheNotation) {
  const char* cases[] = {
      "",
      "+",
      "-",
      "1",
      "00",
      "10",
      "1.5",
      ".",
      ".s",
      "s",
      "-s",
      "1x",
      "1S",
      "1H",
      "1 s",
      " 1s",
      "1s ",
      "1e3s",
      "3m-1s",
      "1s+1s",
      "1..5s",
      "1.5.5s",
      "1sec",
      "1mss",
      "μ",
      "1\u00b5",
      "+-1s",
      "--1s",
      "0x10s",
      "1_000s",
      "9223372036854775808ns",     // one past the largest
      "-9223372036854775809ns",    // one past the smallest
      "2562048h",                  // hours beyond the range
      "2562047h47m16.854775808s",  // the largest plus one nanosecond
      "100000000000000000000ns",   // digits beyond 64 bits
      "5124095576030431h",         // its product overflows
      "9223372036854775807ns1ns",  // the sum passes the range
  };
  for (const char* in : cases) {
    SCOPED_TRACE(in);
    std::int64_t ns = 42;
    EXPECT_FALSE(steps::parseDuration(in, &ns));
    EXPECT_EQ(ns, 42) << "a refused value must not be stored";
  }
}

// The length 3 includes the NUL byte, so a parser that stopped at the NUL would accept the text.
TEST(Duration, RefusesAnEmbeddedNul) {
  std::int64_t ns = 0;
  EXPECT_FALSE(steps::parseDuration(std::string_view("1s\0", 3), &ns));
}

// Below a microsecond the unit is ns, below a millisecond µs, below a second ms, with trailing
// zeros trimmed from the fraction. From one second on, the form is h, m and s, with larger units
// shown once they are reached: 90 s gives "1m30s" and Hour gives "1h0m0s".
TEST(Duration, Formats) {
  struct Case {
    std::int64_t ns;
    const char* out;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {-1, "-1ns"},
      {Us, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {Ms - 1, "999.999\u00b5s"},
      {Ms, "1ms"},
      {500 * Ms, "500ms"},
      {1234567, "1.234567ms"},
      {Sec - 1, "999.999999ms"},
      {Sec, "1s"},
      {5 * Sec, "5s"},
      {-5 * Sec, "-5s"},
      {2500 * Ms, "2.5s"},
      {90 * Sec, "1m30s"},
      {Min, "1m0s"},
      {Hour, "1h0m0s"},
      {Hour + Sec, "1h0m1s"},
      {Hour + 1, "1h0m0.000000001s"},
      {-(Hour + 30 * Min), "-1h30m0s"},
      {100 * Hour, "100h0m0s"},
      {Highest, "2562047h47m16.854775807s"},
      {Lowest, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(steps::formatDuration(c.ns), c.out);
  }
}

// Each value, the extremes and their neighbours included, must survive formatting and parsing
// unchanged.
TEST(Duration, WrittenFormReadsBack) {
  const std::int64_t values[] = {0,        1,           -1,         999,          1000,     1001,
                                 1500,     Ms + 1,      Sec - 1,    Sec,          Sec + 1,  61 * Sec,
                                 Hour - 1, Hour,        25 * Hour,  7 * Ms,       -3 * Min, Highest,
                                 Lowest,   Highest - 1, Lowest + 1, 1234567891011};
  for (std::int64_t v : values) {
    std::string text = steps::formatDuration(v);
    SCOPED_TRACE(text);
    std::int64_t back = 0;
    ASSERT_TRUE(steps::parseDuration(text, &back));
    EXPECT_EQ(back, v);
  }
}

}  // namespace
