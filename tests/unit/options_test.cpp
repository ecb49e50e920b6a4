/*
 * Tests cli::OptionSet, cli::parseOptions, cli::usage, cli::liftArgs and cli::parseOrExit. Each
 * adder returns a pointer to storage that holds the option's default. parseOptions writes parsed
 * values through those pointers and returns Ok with the positionals, Help, or Error with the
 * message for the first fault. liftArgs reorders arguments so that option tokens come before
 * positionals, and its result is meant to go to parseOptions. parseOrExit turns Help and Error
 * into exits with usage text and returns on Ok.
 */
#include "cli/options.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "text/printable.h"

namespace {

using Tokens = std::vector<std::string>;
using Outcome = cli::ParseResult::Outcome;

// Durations are stored in nanoseconds, so "1m30s" is 90 * Sec and "3s" is 3 * Sec.
constexpr std::int64_t Sec = 1000000000;

// A set with one option of each kind, all at their zero values.
struct Kinds {
  // A fresh Kinds is built for each case, so values set by one case never carry over to the next.
  cli::OptionSet set{"demo"};
  std::string* s = set.str("s", "", "a string");
  bool* b = set.boolean("b", "a switch");
  std::int64_t* n = set.integer("n", 0, "a number");
  std::int64_t* d = set.duration("d", 0, "a duration");
};

// Brackets make empty tokens visible in the trace.
std::string joined(const Tokens& t) {
  std::string out;
  for (const std::string& x : t) out += "[" + x + "]";
  return out;
}

TEST(Options, ErrorMessages) {
  struct Case {
    Tokens tokens;
    const char* error;
  };
  // Names given with two dashes are reported with one. Three dashes, or an empty name before "=",
  // is bad syntax. A non-boolean option as the last token lacks its argument. A boolean takes a
  // value only after "=" and only in the spellings listed below. Values are quoted with escapes in
  // the message. A duration needs a unit, and an hour count too large for int64 nanoseconds is a
  // parse error, not out of range.
  const Case cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-5"}, "flag provided but not defined: -5"},
      {{"-S"}, "flag provided but not defined: -S"},
      {{"-helpme"}, "flag provided but not defined: -helpme"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"---"}, "bad flag syntax: ---"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n"}, "flag needs an argument: -n"},
      {{"--d"}, "flag needs an argument: -d"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-b=yes"}, "invalid boolean value \"yes\" for -b: parse error"},
      {{"-b=tRUE"}, "invalid boolean value \"tRUE\" for -b: parse error"},
      {{"-b=\"1\""}, "invalid boolean value \"\\\"1\\\"\" for -b: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n="}, "invalid value \"\" for flag -n: parse error"},
      {{"-n", "\t7"}, "invalid value \"\\t7\" for flag -n: parse error"},
      {{"-n", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-n=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -n: value out of range"},
      {{"-d", "5"}, "invalid value \"5\" for flag -d: parse error"},
      {{"-d", "1.5"}, "invalid value \"1.5\" for flag -d: parse error"},
      {{"-d=9999999999h"}, "invalid value \"9999999999h\" for flag -d: parse error"},
      // The first fault is the one reported, and nothing after it is looked at.
      {{"-s", "v", "-x", "-y"}, "flag provided but not defined: -x"},
      {{"-x", "-h"}, "flag provided but not defined: -x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.tokens));
    Kinds k;
    cli::ParseResult r = cli::parseOptions(k.set, c.tokens);
    EXPECT_EQ(r.outcome, Outcome::Error);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Options, HelpWhenUndefined) {
  // -h and -help, with one or two dashes, mean help when no such option is defined, even with
  // "=value" after them. The first fault decides the outcome, so "-h" before "-x" gives Help
  // rather than Error.
  const Tokens cases[] = {{"-h"},
                          {"--h"},
                          {"-help"},
                          {"--help"},
                          {"-h=1"},
                          {"--help=no"},
                          {"-s", "v", "-h", "-x"},
                          {"-b", "--help", "pos"}};
  for (const Tokens& t : cases) {
    SCOPED_TRACE(joined(t));
    Kinds k;
    EXPECT_EQ(cli::parseOptions(k.set, t).outcome, Outcome::Help);
  }
}

TEST(Options, DefinedHelpIsAnOrdinaryOption) {
  // Once "h" is defined it is an ordinary boolean, while "-help" still asks for help.
  cli::OptionSet set("demo");
  bool* h = set.boolean("h", "mine");
  cli::ParseResult r = cli::parseOptions(set, {"-h", "x"});
  EXPECT_EQ(r.outcome, Outcome::Ok);
  EXPECT_TRUE(*h);
  EXPECT_EQ(r.positionals, Tokens{"x"});
  EXPECT_EQ(cli::parseOptions(set, {"-help"}).outcome, Outcome::Help);
}

TEST(Options, SetsValuesAndStopsAtPositionals) {
  struct Case {
    Tokens tokens;
    std::string s;
    bool b;
    std::int64_t n;
    std::int64_t d;
    Tokens positionals;
  };
  // "=" splits at its first occurrence, and a repeated option keeps its last value. A non-boolean
  // takes the next token even when it looks like a flag or is "--". A boolean never takes the next
  // token, so in "-b false" the word "false" is a positional. "--" ends the options and is dropped
  // once. "-" alone, a token without a dash, or an empty token ends the options and is kept as a
  // positional along with everything after it.
  const Case cases[] = {
      {{}, "", false, 0, 0, {}},
      {{"-s", "v", "pos"}, "v", false, 0, 0, {"pos"}},
      {{"--s", "v"}, "v", false, 0, 0, {}},
      {{"--s=v=w"}, "v=w", false, 0, 0, {}},
      {{"-s="}, "", false, 0, 0, {}},
      {{"-s", "a", "-s", "b"}, "b", false, 0, 0, {}},
      {{"-s", "-x"}, "-x", false, 0, 0, {}},
      {{"-s", "--"}, "--", false, 0, 0, {}},
      {{"-s", ""}, "", false, 0, 0, {}},
      {{"-b", "x"}, "", true, 0, 0, {"x"}},
      {{"-b", "false"}, "", true, 0, 0, {"false"}},
      {{"-b=false"}, "", false, 0, 0, {}},
      {{"-b", "-b=0"}, "", false, 0, 0, {}},
      {{"-n", "-5"}, "", false, -5, 0, {}},
      {{"-n=0x1F"}, "", false, 31, 0, {}},
      {{"-d", "1m30s"}, "", false, 0, 90 * Sec, {}},
      {{"-d=0"}, "", false, 0, 0, {}},
      {{"--", "-s", "v"}, "", false, 0, 0, {"-s", "v"}},
      {{"-b", "--", "--"}, "", true, 0, 0, {"--"}},
      {{"-", "-s", "v"}, "", false, 0, 0, {"-", "-s", "v"}},
      {{"x", "-s", "v"}, "", false, 0, 0, {"x", "-s", "v"}},
      {{"", "-b"}, "", false, 0, 0, {"", "-b"}},
      {{"-s", "1", "-b", "-n", "2", "-d", "3s", "a", "b"}, "1", true, 2, 3 * Sec, {"a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.tokens));
    Kinds k;
    cli::ParseResult r = cli::parseOptions(k.set, c.tokens);
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.error;
    EXPECT_EQ(*k.s, c.s);
    EXPECT_EQ(*k.b, c.b);
    EXPECT_EQ(*k.n, c.n);
    EXPECT_EQ(*k.d, c.d);
    EXPECT_EQ(r.positionals, c.positionals);
  }
}

TEST(Options, BooleanSpellings) {
  struct Case {
    const char* value;
    bool b;
  };
  // Only these case forms are accepted; a mixed one such as "tRUE" is refused in ErrorMessages.
  const Case cases[] = {{"1", true},    {"t", true},      {"T", true},      {"TRUE", true},
                        {"true", true}, {"True", true},   {"0", false},     {"f", false},
                        {"F", false},   {"FALSE", false}, {"false", false}, {"False", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    cli::OptionSet set("demo");
    bool* b = set.boolean("b", "");
    *b = !c.b;
    ASSERT_EQ(cli::parseOptions(set, {std::string("-b=") + c.value}).outcome, Outcome::Ok);
    EXPECT_EQ(*b, c.b);
  }
}

TEST(Options, IntegerNotation) {
  constexpr std::int64_t Lowest = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t Highest = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* value;
    std::int64_t n;
    const char* reason;  // nullptr when the value is accepted
  };
  // The cases accept base prefixes 0x, 0o and 0b in either case, and a leading 0 means octal, so
  // "08" is refused. Underscores are allowed only between digits or after a prefix. Spaces, points
  // and exponents are refused. The range is int64, so -0x8000000000000000 is accepted while
  // 0x8000000000000000 is not.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"42", 42, nullptr},
      {"+7", 7, nullptr},
      {"-42", -42, nullptr},
      {"-0", 0, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"-0x10", -16, nullptr},
      {"0o17", 15, nullptr},
      {"0O17", 15, nullptr},
      {"017", 15, nullptr},
      {"0b101", 5, nullptr},
      {"0B101", 5, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_1F", 31, nullptr},
      {"0_7", 7, nullptr},
      {"0b1_0", 2, nullptr},
      {"9223372036854775807", Highest, nullptr},
      {"-9223372036854775808", Lowest, nullptr},
      {"0x7fffffffffffffff", Highest, nullptr},
      {"-0x8000000000000000", Lowest, nullptr},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"+", 0, "parse error"},
      {"++1", 0, "parse error"},
      {"+-1", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1 ", 0, "parse error"},
      {"1e3", 0, "parse error"},
      {"1.0", 0, "parse error"},
      {"abc", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"0b", 0, "parse error"},
      {"0o", 0, "parse error"},
      {"0b2", 0, "parse error"},
      {"0xg", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {"0_", 0, "parse error"},
      {"-_1", 0, "parse error"},
      {"0x_", 0, "parse error"},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"0x8000000000000000", 0, "value out of range"},
      {"18446744073709551615", 0, "value out of range"},
      {"18446744073709551616", 0, "value out of range"},
      {"99999999999999999999", 0, "value out of range"},
      // Overflow is noticed at the digit where it happens, before a later bad byte.
      {"99999999999999999999x", 0, "value out of range"},
      {"9x", 0, "parse error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    cli::OptionSet set("demo");
    std::int64_t* n = set.integer("n", 0, "");
    cli::ParseResult r = cli::parseOptions(set, {"-n", c.value});
    if (c.reason == nullptr) {
      ASSERT_EQ(r.outcome, Outcome::Ok) << r.error;
      EXPECT_EQ(*n, c.n);
    } else {
      EXPECT_EQ(r.outcome, Outcome::Error);
      // text::quote builds the same escaped form the message uses, and a refused value leaves the
      // default 0 in place.
      EXPECT_EQ(r.error, "invalid value " + text::quote(c.value) + " for flag -n: " + c.reason);
      EXPECT_EQ(*n, 0);
    }
  }
}

TEST(Options, UsageLayout) {
  cli::OptionSet set("register");
  // Usage lists options sorted by name, with the type word after each non-boolean and the
  // description on the next line after a tab. A default is shown only when it is not zero or
  // empty, strings are quoted with escapes, and 1500000 ns is shown as 1.5ms.
  set.str("lang", "zh", "语言：zh / en / 其他");
  set.str("user", "", "用户名");
  set.boolean("json", "机器可读输出");
  set.integer("limit", 50, "最多几条");
  set.integer("zero", 0, "零");
  set.integer("neg", -3, "负数");
  set.duration("interval", 5 * Sec, "多久问一次");
  set.duration("wait", 0, "等待");
  set.duration("tick", 1500 * 1000, "刻");
  set.str("quote", "a\"b\n", "引号");
  set.boolean("a", "单字母");
  EXPECT_EQ(cli::usage(set),
            "Usage of register:\n"
            "  -a\n    \t单字母\n"
            "  -interval duration\n    \t多久问一次 (default 5s)\n"
            "  -json\n    \t机器可读输出\n"
            "  -lang string\n    \t语言：zh / en / 其他 (default \"zh\")\n"
            "  -limit int\n    \t最多几条 (default 50)\n"
            "  -neg int\n    \t负数 (default -3)\n"
            "  -quote string\n    \t引号 (default \"a\\\"b\\n\")\n"
            "  -tick duration\n    \t刻 (default 1.5ms)\n"
            "  -user string\n    \t用户名\n"
            "  -wait duration\n    \t等待\n"
            "  -zero int\n    \t零\n");
}

TEST(Options, UsageOfAnEmptySet) { EXPECT_EQ(cli::usage(cli::OptionSet("logout")), "Usage of logout:\n"); }

// The pointers the adders return must stay valid after 100 more options are added. defText holds
// the default already quoted, and find returns null for an unknown name.
TEST(Options, AddersStoreDefaults) {
  cli::OptionSet set("demo");
  std::string* s = set.str("s", "zh", "");
  std::int64_t* n = set.integer("n", 50, "");
  std::int64_t* d = set.duration("d", 5 * Sec, "");
  bool* b = set.boolean("b", "");
  EXPECT_EQ(*s, "zh");
  EXPECT_EQ(*n, 50);
  EXPECT_EQ(*d, 5 * Sec);
  EXPECT_FALSE(*b);
  ASSERT_NE(set.find("s"), nullptr);
  EXPECT_EQ(set.find("s")->defText, "\"zh\"");
  EXPECT_EQ(set.find("x"), nullptr);
  // Values stay where the adders said after more options are added.
  for (int i = 0; i < 100; ++i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 'x');
    set.boolean(name, "");
  }
  ASSERT_EQ(cli::parseOptions(set, {"-s", "en", "-n", "7"}).outcome, Outcome::Ok);
  EXPECT_EQ(*s, "en");
  EXPECT_EQ(*n, 7);
}

TEST(Options, LiftArgs) {
  struct Case {
    Tokens args;
    std::vector<std::string_view> valueless;
    Tokens lifted;
  };
  // Every token that starts with "-", other than "-" alone, is moved in order ahead of the other
  // tokens. It takes the following token with it unless it contains "=" or its name after the
  // leading dashes is in valueless. "--" is not special here, so it carries the next token along,
  // and parseOptions later sees it first and ends the options there.
  const Case cases[] = {
      {{"bob", "hello", "--task", "x"}, {"json"}, {"--task", "x", "bob", "hello"}},
      {{"--json", "alice"}, {"json"}, {"--json", "alice"}},
      {{"alice", "--json", "bob"}, {"json"}, {"--json", "alice", "bob"}},
      {{"alice", "--json", "bob"}, {}, {"--json", "bob", "alice"}},
      {{"alice", "--json=true", "bob"}, {}, {"--json=true", "alice", "bob"}},
      {{"bob", "-5"}, {"json"}, {"-5", "bob"}},
      {{"a", "-", "b"}, {"json"}, {"a", "-", "b"}},
      {{"--", "bob", "-5"}, {"json"}, {"--", "bob", "-5"}},
      {{"x", "--", "y", "--task", "t", "z"}, {"json"}, {"--", "y", "--task", "t", "x", "z"}},
      {{"a", "---json", "b"}, {"json"}, {"---json", "a", "b"}},
      {{"a", "--task"}, {"json"}, {"--task", "a"}},
      {{"--task", "--json", "a"}, {"json"}, {"--task", "--json", "a"}},
      {{"a", "-=x", "b"}, {}, {"-=x", "a", "b"}},
      {{"w", "--once", "--interval", "5s", "--quiet", "v"},
       {"json", "once", "quiet"},
       {"--once", "--interval", "5s", "--quiet", "w", "v"}},
      {{"", "a"}, {}, {"", "a"}},
      {{}, {"json"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Tokens got;
    // liftArgs takes the valueless names as an initializer list, so each size used by the cases,
    // 0, 1 and 3, is spelled out, and the default branch reads three entries.
    switch (c.valueless.size()) {
      case 0:
        got = cli::liftArgs(c.args, {});
        break;
      case 1:
        got = cli::liftArgs(c.args, {c.valueless[0]});
        break;
      default:
        got = cli::liftArgs(c.args, {c.valueless[0], c.valueless[1], c.valueless[2]});
        break;
    }
    EXPECT_EQ(got, c.lifted);
  }
}

TEST(Options, LiftedArgumentsParse) {
  struct Case {
    Tokens args;
    std::string task;
    Tokens positionals;
  };
  const Case cases[] = {
      {{"bob", "hello", "--task", "x"}, "x", {"bob", "hello"}},
      {{"--", "bob", "-5"}, "", {"bob", "-5"}},
      {{"x", "--", "y", "--task", "t", "z"}, "", {"y", "--task", "t", "x", "z"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    cli::OptionSet set("say");
    std::string* task = set.str("task", "", "");
    set.boolean("json", "");
    // After lifting, "--task x" is parsed as an option even though it came after the positionals,
    // while a lifted "-5" becomes an undefined flag instead of a positional.
    cli::ParseResult r = cli::parseOptions(set, cli::liftArgs(c.args, {"json"}));
    ASSERT_EQ(r.outcome, Outcome::Ok) << r.error;
    EXPECT_EQ(*task, c.task);
    EXPECT_EQ(r.positionals, c.positionals);
  }
  cli::OptionSet set("say");
  set.str("task", "", "");
  cli::ParseResult r = cli::parseOptions(set, cli::liftArgs({"bob", "-5"}, {"json"}));
  EXPECT_EQ(r.error, "flag provided but not defined: -5");
}

TEST(OptionsDeathTest, ParseOrExitStatuses) {
  // The threadsafe style runs each death test in a fresh run of the test binary.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run = [](Tokens t) {
    cli::OptionSet set("demo");
    set.boolean("json", "机器可读");
    cli::parseOrExit(set, t);
    std::exit(7);
  };
  // Help exits with 0 and prints only the usage. An error exits with 2 and prints the message and
  // then the usage. On Ok parseOrExit returns, so the lambda's exit code 7 and empty stderr show
  // that nothing was printed.
  EXPECT_EXIT(run({"-h"}), testing::ExitedWithCode(0), "^Usage of demo:\n  -json\n    \t机器可读\n$");
  EXPECT_EXIT(run({"-x"}), testing::ExitedWithCode(2),
              "^flag provided but not defined: -x\nUsage of demo:\n  -json\n");
  EXPECT_EXIT(run({"a"}), testing::ExitedWithCode(7), "^$");
}

}  // namespace
