/*
 * Tests json::parseJSON, the compact, indented, appending and streaming writers,
 * json::formatNumber, and the readers json::str, num, member, isTrue and isList. The cases expect
 * strict parsing: every number becomes a double, a repeated key keeps its last value, and failures
 * leave the output value untouched and set an error message. Both writers sort keys by bytes,
 * escape <, > and &, and write numbers in their shortest form, with null for NaN and the
 * infinities. The streaming writer is checked against the in-memory text and against a device
 * where every write fails.
 */
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

using json::Value;

namespace {

// If the text does not parse, the test fails with the parser's message and a default Value is
// returned.
Value parsed(std::string_view text) {
  Value v;
  std::string err;
  EXPECT_TRUE(json::parseJSON(text, &v, &err)) << err;
  return v;
}

// Parses text and writes it back compactly, or "ERROR" when it does not parse.
std::string roundTrip(std::string_view text) {
  Value v;
  std::string err;
  // "ERROR" cannot be the compact output of any value, because a string would be written inside
  // quotes, so a parse failure is never mistaken for a result.
  if (!json::parseJSON(text, &v, &err)) return "ERROR";
  return json::writeCompact(v);
}

}  // namespace

TEST(JsonParse, AcceptsValidTextAndWritesItBack) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Numbers are written back in their shortest form. Integral doubles lose ".0", "-0.0" keeps its
  // sign, and exponents start at 1e21 and at values below 1e-6. "1e-400" underflows to 0, while
  // "1e400" below is refused, and "9007199254740993" reads as the nearest double,
  // 9007199254740992. With a repeated key the last value wins even when its kind differs.
  // Surrogate pairs in either letter case join into one four-byte character. A lone surrogate or a
  // bad byte is replaced while the text around it is kept.
  const std::vector<Case> cases = {
      {"null", "null"},
      {" true ", "true"},
      {"\t\r\nfalse\n", "false"},
      {"0", "0"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"12.0", "12"},
      {"-3.0", "-3"},
      {"0.5", "0.5"},
      {"1764300000", "1764300000"},
      {"1e21", "1e+21"},
      {"1E21", "1e+21"},
      {"1e-7", "1e-7"},
      {"1.5e-7", "1.5e-7"},
      {"0.000001", "0.000001"},
      {"1e20", "100000000000000000000"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"9007199254740993", "9007199254740992"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[1, [2, {}], []]", "[1,[2,{}],[]]"},
      {"{\"b\": 1, \"a\": 2}", "{\"a\":2,\"b\":1}"},
      {"{\"a\":1,\"a\":2}", "{\"a\":2}"},
      {"{\"a\":{\"x\":1},\"a\":[true]}", "{\"a\":[true]}"},
      {"\"\\u00e9\\u4e2d\"", "\"é中\""},
      {"\"\\/\\b\\f\\n\\r\\t\\\"\\\\\"", "\"/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\\ud83d\\ude00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\uD83D\\uDE00\"", "\"\xF0\x9F\x98\x80\""},
      {"\"\\ud800\"", "\"\xEF\xBF\xBD\""},
      {"\"\\udc00x\"", "\"\xEF\xBF\xBDx\""},
      {"\"\\ud800\\u0041\"",
       "\"\xEF\xBF\xBD"
       "A\""},
      {"\"\\ud800\\ud800\\udc00\"", "\"\xEF\xBF\xBD\xF0\x90\x80\x80\""},
      {"\"\\ud800\\n\"", "\"\xEF\xBF\xBD\\n\""},
      {"\"a\xFF"
       "b\"",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\"\xE4\xB8\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"\"\xC0\xAF\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"{\"\xFF\":1}", "{\"\xEF\xBF\xBD\":1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roundTrip(c.in), c.want);
  }
}

TEST(JsonParse, RejectsInvalidText) {
  // The cases refused here include leading zeros, a bare sign or point, hex, NaN and Infinity,
  // trailing commas, unquoted or single-quoted keys, raw tabs and NULs inside strings, text after
  // the value, comments, and bytes before the value that are not JSON white space. The last case
  // is a 1 followed by 400 zeros, times 1e-5, which is 1e395 and overflows like 1e400.
  const std::vector<std::string> cases = {
      "",
      "   ",
      "nul",
      "True",
      "01",
      "-",
      "+1",
      ".5",
      "1.",
      "1e",
      "1e+",
      "0x10",
      "NaN",
      "Infinity",
      "1e400",
      "-1e400",
      "[1,]",
      "[,1]",
      "[1 2]",
      "{\"a\":1,}",
      "{\"a\" 1}",
      "{a:1}",
      "{'a':1}",
      "{\"a\":}",
      "{1:2}",
      "[",
      "]",
      "{",
      "\"abc",
      "\"a\tb\"",
      std::string("\"a\0b\"", 5),
      "\"\\x41\"",
      "\"\\u12\"",
      "\"\\u12g4\"",
      "\"\\",
      "1 2",
      "{} {}",
      "[]]",
      "\"a\"x",
      "/* c */ 1",
      "\xEF\xBB\xBF{}",
      "\xC2\xA0"
      "1",
      "1" + std::string(400, '0') + "e-5",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    // v starts at 7.0, so the test can show that a failed parse leaves the output value untouched.
    Value v = 7.0;
    std::string err;
    EXPECT_FALSE(json::parseJSON(in, &v, &err));
    EXPECT_FALSE(err.empty());
    EXPECT_EQ(v, Value(7.0));
  }
}

TEST(JsonParse, TinyNumbersReadAsZero) {
  // Digits far past double precision still count. "0." followed by 400 zeros and a 1 is 1e-401,
  // which reads as 0 and keeps its sign, while e+100 moves it to 1e-301, which a double can hold.
  // A 1 followed by 400 zeros, times 1e-390, is 1e10. 2e-324 rounds down to 0, and 3e-324 rounds
  // up to the smallest subnormal, 5e-324.
  EXPECT_EQ(roundTrip("0." + std::string(400, '0') + "1"), "0");
  EXPECT_EQ(roundTrip("-0." + std::string(400, '0') + "1"), "-0");
  EXPECT_EQ(roundTrip("0." + std::string(400, '0') + "1e+100"), "1e-301");
  EXPECT_EQ(roundTrip("1" + std::string(400, '0') + "e-390"), "10000000000");
  EXPECT_EQ(roundTrip("[2e-324, 3e-324]"), "[0,5e-324]");
}

TEST(JsonParse, EveryNumberIsADouble) {
  // Integers are stored as doubles too, so 18446744073709551615 rounds to the nearest double,
  // 18446744073709551616.
  Value v = parsed("[1, -2, 3.5, 18446744073709551615]");
  ASSERT_TRUE(v.is_array());
  for (const Value& e : v) EXPECT_TRUE(e.is_number_float());
  EXPECT_EQ(v[3].get<double>(), 18446744073709551616.0);
}

TEST(JsonParse, NestingLimitFailsCleanly) {
  // A nesting of 512 arrays or 512 objects parses and writes back unchanged. One more level must
  // fail with an error that mentions "deep". The same holds for 100000 unclosed brackets and for a
  // million properly closed ones, so their length alone must not cause a different failure.
  const std::size_t limit = 512;
  std::string ok = std::string(limit, '[') + std::string(limit, ']');
  EXPECT_EQ(roundTrip(ok), ok);
  std::string objects;
  for (std::size_t k = 0; k < limit; ++k) objects += "{\"a\":";
  objects += "1" + std::string(limit, '}');
  EXPECT_EQ(roundTrip(objects), objects);

  const std::vector<std::string> deep = {
      std::string(limit + 1, '[') + std::string(limit + 1, ']'),
      "{\"a\":" + objects + "}",
      std::string(100000, '['),
      std::string(1000000, '[') + std::string(1000000, ']'),
  };
  for (const std::string& in : deep) {
    SCOPED_TRACE(in.size());
    Value v;
    std::string err;
    EXPECT_FALSE(json::parseJSON(in, &v, &err));
    EXPECT_NE(err.find("deep"), std::string::npos) << err;
  }
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"tom & jerry <3", "\"tom \\u0026 jerry \\u003c3\""},
      {"a>b", "\"a\\u003eb\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\0\x01\x1f\x0b", 4), "\"\\u0000\\u0001\\u001f\\u000b\""},
      {"\x7f", "\"\x7f\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
      {"你好，世界", "\"你好，世界\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"a\xFF"
       "b\x80",
       "\"a\\ufffdb\\ufffd\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xF4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"ab\"cd<ef\xE2\x80\xA8gh\xFFij\x01", "\"ab\\\"cd\\u003cef\\u2028gh\\ufffdij\\u0001\""},
      {"<\xE4\xBD\xA0>\xE4\xBD", "\"\\u003c\xE4\xBD\xA0\\u003e\\ufffd\\ufffd\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(json::writeCompact(Value(c.in)), c.want);
    // A scalar string has no indentation, so the indented writer must give exactly the same text.
    EXPECT_EQ(json::writeIndented(Value(c.in)), c.want);
  }
  // Keys go through the same escaping as values.
  Value keyed = Value::object();
  keyed["<k>"] = "&";
  EXPECT_EQ(json::writeCompact(keyed), "{\"\\u003ck\\u003e\":\"\\u0026\"}");
}

// Keys are ordered by raw byte value, so "Zed" comes before "a", "task" before "text" before "to",
// and the key whose first byte is above 0x7f comes last.
TEST(JsonWrite, SortsKeysByBytes) {
  Value v = Value::object();
  v["to"] = "bob";
  v["text"] = "hi";
  v["task"] = "";
  v["Zed"] = 1.0;
  v["\xE4\xB8\xAD"] = 2.0;
  v["a"] = 3.0;
  EXPECT_EQ(json::writeCompact(v),
            "{\"Zed\":1,\"a\":3,\"task\":\"\",\"text\":\"hi\",\"to\":\"bob\",\"\xE4\xB8\xAD\":2}");
}

TEST(JsonWrite, IndentedForm) {
  Value v = parsed(R"({"b":[1,{"x":null},[],{}],"a":{"c":true},"e":"s"})");
  // The indented form uses two spaces for each level and ": " after each key, and it has no final
  // newline. Empty arrays and objects stay on one line as [] and {}.
  EXPECT_EQ(json::writeIndented(v),
            "{\n"
            "  \"a\": {\n"
            "    \"c\": true\n"
            "  },\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    },\n"
            "    [],\n"
            "    {}\n"
            "  ],\n"
            "  \"e\": \"s\"\n"
            "}");
  EXPECT_EQ(json::writeIndented(Value::object()), "{}");
  EXPECT_EQ(json::writeIndented(Value::array()), "[]");
  EXPECT_EQ(json::writeIndented(Value(2.5)), "2.5");
  EXPECT_EQ(json::writeCompact(v), R"({"a":{"c":true},"b":[1,{"x":null},[],{}],"e":"s"})");
}

TEST(JsonWrite, NumberForms) {
  struct Case {
    double in;
    const char* want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Numbers use the shortest digits that read back to the same double, so 0.1+0.2 needs 17 digits
  // and 1152921504606846976.0 prints as 1152921504606847000. Values below 1e21 are written out in
  // full, and 1e-6 is still plain while 1e-7 takes an exponent. Integers near 2^53 and 9e15 are
  // written with all their digits.
  const std::vector<Case> cases = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {12.0, "12"},
      {-3.0, "-3"},
      {0.5, "0.5"},
      {12.25, "12.25"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1764300000.0, "1764300000"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {9.99e-7, "9.99e-7"},
      {1e100, "1e+100"},
      {1e-100, "1e-100"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
      {9007199254740993.0, "9007199254740992"},
      {1152921504606846976.0, "1152921504606847000"},
      {1e23, "1e+23"},
      {123456.789, "123456.789"},
      {-1764300000.0, "-1764300000"},
      {8999999999999999.0, "8999999999999999"},
      {9e15, "9000000000000000"},
      {-9007199254740991.0, "-9007199254740991"},
      {std::nan(""), "null"},
      {inf, "null"},
      {-inf, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::formatNumber(c.in), c.want);
    EXPECT_EQ(json::writeCompact(Value(c.in)), c.want);
  }
}

// Integer values set in code are written with all their digits rather than as doubles, so the
// extremes of int64 and uint64 come out exactly.
TEST(JsonWrite, IntegerValuesBuiltInCode) {
  Value v = Value::object();
  v["i"] = std::int64_t{-42};
  v["u"] = std::numeric_limits<std::uint64_t>::max();
  v["m"] = std::numeric_limits<std::int64_t>::min();
  EXPECT_EQ(json::writeCompact(v), "{\"i\":-42,\"m\":-9223372036854775808,\"u\":18446744073709551615}");
}

TEST(JsonRead, StrOfEachKind) {
  struct Case {
    Value in;
    std::string want;
  };
  // json::str gives strings without quotes and null as empty text. Numbers are always plain
  // decimals with no exponent, so 1e21 has 22 digits and 1e-300 has 299 zeros after the point, and
  // -0.0 is given as "0". 9223372036854775808.0 gives its shortest digits padded with zeros, but
  // its negative and 1152921504606846976.0 give exact digits. Arrays and objects give their
  // compact JSON.
  const std::vector<Case> cases = {
      {Value(), ""},
      {Value("tom & jerry"), "tom & jerry"},
      {Value(""), ""},
      {Value(true), "true"},
      {Value(false), "false"},
      {Value(1764300000.0), "1764300000"},
      {Value(3.5), "3.5"},
      {Value(12.0), "12"},
      {Value(-3.0), "-3"},
      {Value(-0.0), "0"},
      {Value(0.5), "0.5"},
      {Value(1e21), "1000000000000000000000"},
      {Value(1e-7), "0.0000001"},
      {Value(1.5e-7), "0.00000015"},
      {Value(9223372036854775808.0), "9223372036854776000"},
      {Value(-9223372036854775808.0), "-9223372036854775808"},
      {Value(1e300), std::string("1") + std::string(300, '0')},
      {Value(1152921504606846976.0), "1152921504606846976"},
      {Value(1e-300), "0." + std::string(299, '0') + "1"},
      {Value(123456.789e3), "123456789"},
      {Value(-0.00012), "-0.00012"},
      {Value(std::int64_t{-7}), "-7"},
      {Value(std::uint64_t{18446744073709551615u}), "18446744073709551615"},
      {Value::array(), "[]"},
      {parsed(R"({"b":[1,"<"],"a":null})"), R"({"a":null,"b":[1,"\u003c"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(json::str(c.in), c.want);
  }
}

TEST(JsonRead, NumOfEachKind) {
  struct Case {
    Value in;
    std::int64_t want;
  };
  const std::int64_t lo = std::numeric_limits<std::int64_t>::min();
  const std::int64_t hi = std::numeric_limits<std::int64_t>::max();
  // num reads a string only when it is an optional sign followed by decimal digits, with leading
  // zeros allowed; anything else gives 0. Too many digits clamp to the int64 limits, but a bad
  // byte after them still gives 0. Doubles are cut toward zero and clamped, NaN gives 0, infinity
  // gives the maximum, and uint64's maximum clamps. Booleans, null, arrays and objects give 0.
  const std::vector<Case> cases = {
      {Value("42"), 42},
      {Value("-42"), -42},
      {Value("+5"), 5},
      {Value("007"), 7},
      {Value("4.2"), 0},
      {Value(""), 0},
      {Value(" 5"), 0},
      {Value("5 "), 0},
      {Value("+"), 0},
      {Value("-"), 0},
      {Value("+-5"), 0},
      {Value("--5"), 0},
      {Value("1e3"), 0},
      {Value("0x10"), 0},
      {Value("9223372036854775807"), hi},
      {Value("9223372036854775808"), hi},
      {Value("99999999999999999999999"), hi},
      {Value("-9223372036854775808"), lo},
      {Value("-99999999999999999999999"), lo},
      {Value("99999999999999999999999x"), 0},
      {Value(4.9), 4},
      {Value(-4.9), -4},
      {Value(1764300000.0), 1764300000},
      {Value(1e21), hi},
      {Value(-1e21), lo},
      {Value(9223372036854775808.0), hi},
      {Value(-9223372036854775808.0), lo},
      {Value(std::nan("")), 0},
      {Value(std::numeric_limits<double>::infinity()), hi},
      {Value(std::uint64_t{18446744073709551615u}), hi},
      {Value(std::int64_t{-9}), -9},
      {Value(true), 0},
      {Value(), 0},
      {Value::array({1, 2}), 0},
      {Value::object(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in.dump());
    EXPECT_EQ(json::num(c.in), c.want);
  }
}

TEST(JsonRead, MemberTruthAndLists) {
  // isTrue holds only for the JSON literal true, not for the string "true" or the number 1. member
  // returns null for a missing key, for any non-object, and when chained on an earlier result.
  Value v = parsed(R"({"ok":true,"s":"true","one":1,"list":[],"obj":{},"n":null})");
  EXPECT_TRUE(json::isTrue(json::member(v, "ok")));
  EXPECT_FALSE(json::isTrue(json::member(v, "s")));
  EXPECT_FALSE(json::isTrue(json::member(v, "one")));
  EXPECT_FALSE(json::isTrue(json::member(v, "missing")));
  EXPECT_TRUE(json::isList(json::member(v, "list")));
  EXPECT_FALSE(json::isList(json::member(v, "obj")));
  EXPECT_FALSE(json::isList(json::member(v, "missing")));
  EXPECT_TRUE(json::member(v, "missing").is_null());
  EXPECT_TRUE(json::member(v, "n").is_null());
  EXPECT_EQ(json::str(json::member(v, "missing")), "");
  EXPECT_TRUE(json::member(Value::array({1}), "0").is_null());
  EXPECT_TRUE(json::member(Value("x"), "x").is_null());
  EXPECT_TRUE(json::member(json::member(v, "obj"), "deeper").is_null());
}

TEST(JsonWrite, ParsedOutputReparsesToTheSameValue) {
  // The first case mixes text that the writer escapes with a fractional and an exponent number.
  // The second holds raw control characters, extreme exponents and a four-byte character, all of
  // which must reparse to an equal value.
  const std::vector<std::string> cases = {
      R"({"id":"m1","from":"alice","content":"hi <b> & \u2028","at":1764300000,"x":[0.1,-2e-9]})",
      "[\"\\u0000\\u001f\", 1e300, -1e-300, \"\xF0\x9F\x98\x80\"]",
  };
  for (const std::string& in : cases) {
    SCOPED_TRACE(in);
    Value v = parsed(in);
    EXPECT_EQ(parsed(json::writeCompact(v)), v);
    EXPECT_EQ(parsed(json::writeIndented(v)), v);
  }
}

namespace {

// About 3 MiB in the indented form: long enough to cross many of the streamed writer's chunks.
Value largeList() {
  // Each element mixes numbers, text that needs escaping, a boolean that alternates with i, and a
  // small array that holds null.
  Value list = Value::array();
  for (int i = 0; i < 20000; ++i) {
    list.push_back({{"at", 1764300000.0 + i},
                    {"content", "第 " + std::to_string(i) + " 条 <b>&</b> \"q\""},
                    {"id", "m_" + std::to_string(i)},
                    {"isBot", i % 2 == 0},
                    {"x", Value::array({0.5, nullptr})}});
  }
  return Value{{"messages", list}, {"now", 1764400000.0}};
}

}  // namespace

// appendCompact must keep what the buffer already held, and writeIndentedLine must give the
// indented text plus one "\n" and return true.
TEST(JsonWrite, AppendingAndStreamingGiveTheSameText) {
  const Value values[] = {Value::object(), Value("s"), parsed(R"({"b":[1,{"x":null},[],{}],"a":{"c":true}})"),
                          largeList()};
  for (const Value& v : values) {
    std::string compact = json::writeCompact(v), indented = json::writeIndented(v);
    SCOPED_TRACE(compact.substr(0, 40));
    std::string buf = "kept|";
    json::appendCompact(v, &buf);
    EXPECT_EQ(buf, "kept|" + compact);
    buf.clear();
    json::appendIndented(v, &buf);
    EXPECT_EQ(buf, indented);

    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(json::writeIndentedLine(f, v));
    // The file was empty when created, so the position after writing equals the number of bytes
    // written.
    long size = std::ftell(f);
    ASSERT_GE(size, 0);
    std::rewind(f);
    std::string back(static_cast<std::size_t>(size), '\0');
    EXPECT_EQ(std::fread(back.data(), 1, back.size(), f), back.size());
    EXPECT_EQ(std::fclose(f), 0);
    EXPECT_EQ(back, indented + "\n");
  }
}

TEST(JsonWrite, StreamThatCannotBeWrittenIsAFailure) {
  // Every write to /dev/full fails, and where the device does not exist the test is skipped.
  std::FILE* f = std::fopen("/dev/full", "w");
  if (f == nullptr) GTEST_SKIP() << "no /dev/full";
  // A chunk larger than the stream's buffer reaches the device at once, so the failure shows here.
  EXPECT_FALSE(json::writeIndentedLine(f, largeList()));
  // The failure must also be left on the stream's error flag, besides the false return.
  EXPECT_NE(std::ferror(f), 0);
  // The close result is discarded because the stream has already failed.
  static_cast<void>(std::fclose(f));
}
