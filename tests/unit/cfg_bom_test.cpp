// The configuration file's encoding: a UTF-8 byte order mark, as Notepad and PowerShell 5.1 write
// it, is read past; UTF-16 is refused. Pure, so it runs in both families' unit binaries.
#include <gtest/gtest.h>

#include <string>

#include "config/cfg.h"

namespace {

using config::CfgEncoding;

TEST(CfgEncoding, ByteOrderMarks) {
  struct Case {
    const char* name;
    std::string file;
    CfgEncoding want;
    std::string json;  // the text handed to the decoder, when UTF-8
  };
  const std::string obj = R"({"token":"t"})";
  const Case cases[] = {
      {"plain UTF-8", obj, CfgEncoding::Utf8, obj},
      {"a UTF-8 mark", "\xEF\xBB\xBF" + obj, CfgEncoding::Utf8, obj},
      {"the mark alone", "\xEF\xBB\xBF", CfgEncoding::Utf8, ""},
      {"only the first of two marks", "\xEF\xBB\xBF\xEF\xBB\xBF" + obj, CfgEncoding::Utf8,
       "\xEF\xBB\xBF" + obj},
      {"a mark cut short stays", "\xEF\xBB" + obj, CfgEncoding::Utf8, "\xEF\xBB" + obj},
      {"a mark after a blank stays", " \xEF\xBB\xBF" + obj, CfgEncoding::Utf8, " \xEF\xBB\xBF" + obj},
      {"empty", "", CfgEncoding::Utf8, ""},
      {"UTF-16 little-endian", std::string("\xFF\xFE{\0}\0", 6), CfgEncoding::Utf16, ""},
      {"UTF-16 big-endian", std::string("\xFE\xFF\0{\0}", 6), CfgEncoding::Utf16, ""},
      {"UTF-16 mark alone", "\xFF\xFE", CfgEncoding::Utf16, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string_view json = "unchanged";
    EXPECT_EQ(config::cfgText(c.file, &json), c.want);
    if (c.want == CfgEncoding::Utf8) {
      EXPECT_EQ(json, c.json);
    }
  }
}

TEST(CfgEncoding, AFileWithAMarkDecodesWhole) {
  std::string_view json;
  const std::string file =
      "\xEF\xBB\xBF{\r\n  \"server\": \"http://h\",\r\n  \"token\": \"tok\",\r\n  \"isBot\": true\r\n}\r\n";
  ASSERT_EQ(config::cfgText(file, &json), CfgEncoding::Utf8);
  config::cfg c = config::decodeCfg(json, config::cfg{});
  EXPECT_EQ(c.Server, "http://h");
  EXPECT_EQ(c.Token, "tok");
  EXPECT_TRUE(c.IsBot);
}

}  // namespace
