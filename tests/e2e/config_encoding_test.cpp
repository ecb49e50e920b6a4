// A configuration saved by Notepad or PowerShell 5.1: a UTF-8 byte order mark is read past and the
// file may be replaced; a UTF-16 file is refused with a line that says so.
#include <gtest/gtest.h>

#include <string>

#include "config/cfg.h"
#include "e2e/harness.h"

namespace {

const std::string Bom = "\xEF\xBB\xBF";
// What an editor leaves: the mark, CR LF line ends.
const std::string Edited = Bom +
                           "{\r\n  \"server\": \"http://127.0.0.1:9\",\r\n  \"token\": \"abcdefghijk\",\r\n"
                           "  \"user\": \"mybot\",\r\n  \"isBot\": true\r\n}\r\n";

TEST(ConfigEncoding, AUtf8MarkIsReadPast) {
  e2e::Sandbox sb;
  sb.write(sb.configPath(), Edited);
  e2e::Result r = sb.bot({"config"});
  EXPECT_EQ(r.out,
            "服务器：http://127.0.0.1:9\n用户：@mybot\n昵称：\n机器人：true\nToken：abcdef…hijk\n配置：" +
                sb.configPath() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
}

TEST(ConfigEncoding, AFileWithAMarkIsOursToReplace) {
  e2e::Sandbox sb;
  sb.write(sb.configPath(), Edited);
  e2e::Result r = sb.bot({"config", "--server", "http://127.0.0.1:8"});
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, 0);
  config::cfg want;
  want.Server = "http://127.0.0.1:8";
  want.Token = "abcdefghijk";
  want.User = "mybot";
  want.IsBot = true;
  EXPECT_EQ(sb.read(sb.configPath()), config::encodeCfg(want)) << "saved as UTF-8 without the mark";
}

TEST(ConfigEncoding, Utf16IsRefused) {
  struct Case {
    const char* name;
    std::string file;
  };
  const Case cases[] = {
      {"little-endian", std::string("\xFF\xFE{\0}\0\r\0\n\0", 10)},
      {"big-endian", std::string("\xFE\xFF\0{\0}\0\r\0\n", 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    e2e::Sandbox sb;
    sb.write(sb.configPath(), c.file);
    const std::string line =
        "✗ 配置文件必须是 UTF-8 编码（这个是 UTF-16，用记事本另存为 UTF-8 即可）：" + sb.configPath() + "\n";
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"whoami"},
          std::vector<std::string>{"config", "--server", "http://127.0.0.1:8"}}) {
      SCOPED_TRACE(args[0]);
      e2e::Result r = sb.bot(args);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, line);
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(sb.read(sb.configPath()), c.file) << "left as it was";
    }
  }
}

}  // namespace
