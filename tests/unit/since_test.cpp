/*
 * Tests steps::parseSince, which turns command-line text and a current time into a start time in
 * Unix seconds. After trimming, the text is read as one of three forms. A signed integer is an
 * absolute time. A duration in h, m, s or ms, or a decimal day count ending in d, is counted back
 * from now. Anything else falls back to now minus one day, and so does a result that does not fit
 * in int64. Where that fallback would itself overflow, now is used.
 */
#include "steps/since.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// A fixed clock, so every expected value is exact.
constexpr std::int64_t Now = 1764300000;
constexpr std::int64_t Day = 86400;
constexpr std::int64_t Max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t Min = std::numeric_limits<std::int64_t>::min();

struct Case {
  std::string text;
  std::int64_t want;
};

// Runs each case against one given now, so the range test can move now to the int64 ends.
void check(const Case* begin, const Case* end, std::int64_t now) {
  for (const Case* c = begin; c != end; ++c) {
    SCOPED_TRACE("since \"" + c->text + "\"");
    EXPECT_EQ(steps::parseSince(c->text, now), c->want);
  }
}

// Blank includes the ideographic space U+3000, not only ASCII whitespace.
TEST(ParseSince, EmptyAndBlankMeanTheLastDay) {
  const Case cases[] = {
      {"", Now - Day},
      {"   ", Now - Day},
      {"\t\n", Now - Day},
      {"\u3000", Now - Day},
  };
  check(std::begin(cases), std::end(cases), Now);
}

// A sign of either kind is kept and leading zeros are read as decimal, so "007" is 7. Both int64
// ends are accepted exactly, while one past the maximum falls back (below).
TEST(ParseSince, IntegersAreAbsoluteSeconds) {
  const Case cases[] = {
      {"1764300000", 1764300000},
      {"0", 0},
      {"-0", 0},
      {"+42", 42},
      {"-5", -5},
      {" 1700000000 ", 1700000000},
      {"9223372036854775807", Max},
      {"-9223372036854775808", Min},
      {"007", 7},
  };
  check(std::begin(cases), std::end(cases), Now);
}

// A duration is subtracted from now, so a minus sign puts the start in the future. Fractional
// seconds are truncated toward zero: "1.5s" gives now - 1, "-1.5s" gives now + 1, and "999ms"
// moves nothing while "1000ms" is a whole second.
TEST(ParseSince, DurationsCountBackFromNow) {
  const Case cases[] = {
      {"30m", Now - 1800},  {"2h", Now - 7200}, {"2h45m", Now - 9900},  {"-30m", Now + 1800},
      {"+30m", Now - 1800}, {"1.5s", Now - 1},  {"-1.5s", Now + 1},  // truncated toward zero, not floored
      {".5s", Now},         {"300ms", Now},     {"999ms", Now},         {"1000ms", Now - 1},
      {"1.5h", Now - 5400}, {"90s", Now - 90},  {"\t10m\n", Now - 600}, {"2562047h", Now - 2562047LL * 3600},
  };
  check(std::begin(cases), std::end(cases), Now);
}

// Day counts take a fraction and an exponent in either case, and the seconds are truncated. So
// "1e-5d" gives now, and "2.5e-1d" is 0.25 × 86400 = 21600. "1e14d" is 8.64e18 seconds, still
// under the int64 maximum of about 9.22e18.
TEST(ParseSince, DayCountsWithFractionsAndExponents) {
  const Case cases[] = {
      {"1d", Now - Day},
      {"2d", Now - 2 * Day},
      {"0.5d", Now - Day / 2},
      {"1.5d", Now - Day - Day / 2},
      {".5d", Now - Day / 2},
      {"1e3d", Now - 1000 * Day},
      {"1E3d", Now - 1000 * Day},
      {"2.5e-1d", Now - 21600},
      {"1e-5d", Now},  // 0.864 s truncated to 0
      {"+2d", Now - 2 * Day},
      {"-1d", Now + Day},
      {"-0.5d", Now + Day / 2},
      {"0d", Now},
      {"1e14d", Now - 8640000000000000000LL},
  };
  check(std::begin(cases), std::end(cases), Now);
}

// The unit must follow the number directly, appear once and be lower case, and only one sign is
// allowed. Hex, underscores and full-width digits are refused. Integers past int64 and the
// oversized hour count fall back rather than wrap.
TEST(ParseSince, UnreadableTextFallsBackToTheLastDay) {
  const Case cases[] = {
      {"yesterday", Now - Day},
      {"d", Now - Day},
      {"1.5", Now - Day},
      {"10 m", Now - Day},
      {"2 d", Now - Day},
      {"1dd", Now - Day},
      {"1h2d", Now - Day},
      {"1D", Now - Day},
      {"5x", Now - Day},
      {"+-1d", Now - Day},
      {"--1d", Now - Day},
      {"++1", Now - Day},
      {"+", Now - Day},
      {"0x10", Now - Day},
      {"0x1p3d", Now - Day},
      {"1_000", Now - Day},
      {"１d", Now - Day},  // a full-width digit
      {"9223372036854775808", Now - Day},
      {"99999999999999999999", Now - Day},
      {"9999999999999h", Now - Day},
  };
  check(std::begin(cases), std::end(cases), Now);
}

TEST(ParseSince, NonFiniteAndHugeDayCountsFallBack) {
  const Case cases[] = {
      {"infd", Now - Day},      {"-infd", Now - Day},
      {"infinityd", Now - Day}, {"nand", Now - Day},
      {"1e400d", Now - Day},    {"1e15d", Now - Day},
      {"-1e15d", Now - Day},    {"1e308d", Now - Day},
      {"-1e308d", Now - Day},   {"106751991167301d", Now - Day},  // one day more than int64 seconds hold
  };
  check(std::begin(cases), std::end(cases), Now);
}

// At now = Max, "-1d" and "-1s" cannot be added, so the fallback Max - Day is returned. At now =
// Min, subtracting a day fails and so does the fallback, so now is returned. A future start and an
// absolute integer still work there.
TEST(ParseSince, ResultsBeyondTheRangeFallBackWithoutOverflow) {
  const Case nearMax[] = {
      {"-1d", Max - Day},
      {"-1s", Max - Day},
      {"-1e14d", Max - Day},
      {"1d", Max - Day},
  };
  check(std::begin(nearMax), std::end(nearMax), Max);
  const Case nearMin[] = {
      {"1d", Min},  // now - 86400 itself does not fit, so now stands
      {"", Min},
      {"-1d", Min + Day},
      {"5", 5},
  };
  check(std::begin(nearMin), std::end(nearMin), Min);
}

}  // namespace
