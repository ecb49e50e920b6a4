// The configuration path and the files of the Windows build: %AppData%, both separators, and the
// replacement of an existing file in one step; what lies at the path is os_files_test's table. Run
// under Wine by the windows gate.
#include "os/files.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "config/cfg.h"
#include "os/windows/wide.h"
#include "support/env.h"

namespace {

using support::ScopedEnv;

// A fresh folder under the system's temporary folder, removed with what is in it.
class TempFolder {
 public:
  // Appending the process id and a count kept across all instances gives each folder its own name,
  // within one run and across parallel test processes.
  TempFolder() {
    char base[MAX_PATH + 1] = {0};
    GetTempPathA(sizeof base, base);
    path_ = std::string(base) + "quilbo-files-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++count_);
    CreateDirectoryA(path_.c_str(), nullptr);
  }
  ~TempFolder() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor. The path
    // is widened so that folders with non-ASCII names are removed too.
    std::filesystem::remove_all(os::widen(path_), ec);
  }
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

// On any result but Read, the test is marked failed with the error text, and the function still
// returns whatever content holds.
std::string slurp(const std::string& path) {
  std::string content, err;
  EXPECT_EQ(os::readOwnFile(path, &content, &err), os::FileRead::Read) << err;
  return content;
}

TEST(WindowsCfg, ThePathIsUnderAppData) {
  struct Case {
    const char* appData;
    const char* config;
    const char* want;
  };
  // Forward slashes and a trailing separator in AppData are both normalised to backslashes, and an
  // unset AppData leaves a relative path. A non-blank QUILBO_BOT_CONFIG is trimmed and used with
  // its slashes as given, while a blank one falls back to AppData.
  const Case cases[] = {
      {"C:\\Users\\bot\\AppData\\Roaming", nullptr,
       "C:\\Users\\bot\\AppData\\Roaming\\quilbo-bot\\config.json"},
      {"C:/Users/bot/AppData/Roaming/", nullptr, "C:\\Users\\bot\\AppData\\Roaming\\quilbo-bot\\config.json"},
      {nullptr, nullptr, "quilbo-bot\\config.json"},
      {"C:\\x", "  D:/elsewhere/c.json ", "D:/elsewhere/c.json"},
      {"C:\\x", "   ", "C:\\x\\quilbo-bot\\config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A fresh ScopedEnv for each case keeps one case's variables from leaking into the next.
    ScopedEnv env;
    env.set("AppData", c.appData != nullptr ? std::optional<std::string>(c.appData) : std::nullopt);
    env.set("QUILBO_BOT_CONFIG", c.config != nullptr ? std::optional<std::string>(c.config) : std::nullopt);
    EXPECT_EQ(config::cfgPath(), c.want);
  }
}

TEST(WindowsCfg, SaveMakesTheFoldersAndLoadReadsItBack) {
  TempFolder tmp;
  // The non-ASCII folder name checks that save creates every missing folder on a wide path. The
  // config variable is cleared so that AppData alone decides the path.
  ScopedEnv env("AppData", tmp.path() + "/roaming/中文");
  env.set("QUILBO_BOT_CONFIG", std::nullopt);
  env.set("QUILBO_BOT_SERVER", std::nullopt);
  config::cfg c;
  std::string err;
  ASSERT_TRUE(config::loadCfg(&c, &err)) << err;
  c.Server = "http://127.0.0.1:1";
  c.Token = "tok";
  c.User = "mybot";
  c.Nick = "小助手";
  c.IsBot = true;
  ASSERT_TRUE(c.save(&err)) << err;
  std::string path = config::cfgPath();
  EXPECT_EQ(path, tmp.path() + "\\roaming\\中文\\quilbo-bot\\config.json");
  // The saved form is fixed: two-space indentation, keys in this order, non-ASCII written as raw
  // UTF-8, and a final newline.
  EXPECT_EQ(slurp(path),
            "{\n  \"server\": \"http://127.0.0.1:1\",\n  \"token\": \"tok\",\n  \"user\": \"mybot\",\n"
            "  \"nick\": \"小助手\",\n  \"isBot\": true\n}\n");
  config::cfg back;
  ASSERT_TRUE(config::loadCfg(&back, &err)) << err;
  EXPECT_EQ(back.Nick, "小助手");
  EXPECT_EQ(back.Token, "tok");
}

TEST(WindowsFiles, AnExistingFileIsReplacedWithNothingLeftBeside) {
  TempFolder tmp;
  // Both separators go through the same save and replace, because paths may arrive with either.
  for (const char* sep : {"\\", "/"}) {
    SCOPED_TRACE(sep);
    std::string path = tmp.path() + sep + "cursor";
    std::string err;
    ASSERT_EQ(os::replaceAtomically(path, "1\n", &err), os::Save::Done) << err;
    ASSERT_EQ(os::replaceAtomically(path, "22\n", &err), os::Save::Done) << err;
    EXPECT_EQ(slurp(path), "22\n");
    EXPECT_TRUE(os::holdsExactly(path, "22\n"));
    EXPECT_FALSE(os::holdsExactly(path, "1\n"));
  }
  WIN32_FIND_DATAA found;
  // A temporary file named after the target that is still present after both saves would show that
  // a replacement left a file behind.
  HANDLE h = FindFirstFileA((tmp.path() + "\\.cursor.tmp-*").c_str(), &found);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE) << "a temporary file was left: " << found.cFileName;
  if (h != INVALID_HANDLE_VALUE) FindClose(h);
}

TEST(WindowsFiles, TheStampChangesWithTheContent) {
  TempFolder tmp;
  std::string path = tmp.path() + "\\c.json", err;
  EXPECT_FALSE(os::stampOf(path).exists);
  ASSERT_EQ(os::replaceAtomically(path, "a", &err), os::Save::Done) << err;
  os::FileStamp first = os::stampOf(path);
  EXPECT_TRUE(first.exists);
  ASSERT_EQ(os::replaceAtomically(path, "bb", &err), os::Save::Done) << err;
  // Two contents of different length are saved in turn, so their stamps must differ.
  EXPECT_FALSE(os::stampOf(path) == first);
}

TEST(WindowsArguments, TheCommandLineSplitsAsTheRuntimeSplitsIt) {
  struct Case {
    const wchar_t* line;
    std::vector<std::string> want;
  };
  // Backslashes stay literal unless they come before a quote. In c\\"d e" the two backslashes give
  // one, and the quote then opens "d e", which yields c\d e. Inside quotes, a doubled "" gives a
  // literal quote, and trailing blanks add no empty argument.
  const Case cases[] = {
      {L"q.exe say bob hi", {"q.exe", "say", "bob", "hi"}},
      {L"\"C:\\Program Files\\q.exe\" version", {"C:\\Program Files\\q.exe", "version"}},
      {L"q.exe  say\t\"主人，你好\"  ", {"q.exe", "say", "主人，你好"}},
      {L"q.exe a\\\\b \"\"", {"q.exe", "a\\\\b", ""}},
      {L"q.exe \"a\\\"b\" c\\\\\"d e\"", {"q.exe", "a\"b", "c\\d e"}},
      {L"q.exe \"say \"\"x\"\"\"", {"q.exe", "say \"x\""}},
      {L"q.exe", {"q.exe"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(os::narrow(c.line));
    EXPECT_EQ(os::splitCommandLine(c.line), c.want);
  }
}

}  // namespace
