// How sh is found along the search path, by each family's rules. Pure, so both families' rules
// run in both families' unit binaries.
#include "os/search_path.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using os::PathRules;

TEST(SearchPath, EachFamilysRules) {
  struct Case {
    const char* name;
    PathRules rules;
    std::string path, pathext;
    std::set<std::string> files;  // the candidates that are programs
    std::string want;
  };
  const std::string git = R"(C:\Program Files\Git\usr\bin)";
  const Case cases[] = {
      {"posix: the first folder that has it", PathRules::Posix, "/a:/b:/c", "", {"/b/sh", "/c/sh"}, "/b/sh"},
      {"posix: a trailing slash is not doubled", PathRules::Posix, "/a/", "", {"/a/sh"}, "/a/sh"},
      {"posix: an empty entry is the current folder",
       PathRules::Posix,
       "/a::/b",
       "",
       {"./sh", "/b/sh"},
       "./sh"},
      {"posix: an empty PATH is the current folder", PathRules::Posix, "", "", {"./sh"}, "./sh"},
      {"posix: none", PathRules::Posix, "/a:/b", "", {"/c/sh"}, ""},
      {"posix: PATHEXT means nothing", PathRules::Posix, "/a", ".EXE", {"/a/sh.EXE"}, ""},
      {"windows: sh.exe in Git's folder",
       PathRules::Windows,
       R"(C:\Windows;)" + git,
       ".COM;.EXE;.BAT;.CMD",
       {git + R"(\sh.EXE)"},
       git + R"(\sh.EXE)"},
      {"windows: a sh.bat earlier on PATH is passed over",
       PathRules::Windows,
       R"(C:\tools;)" + git,
       ".COM;.EXE;.BAT;.CMD",
       {R"(C:\tools\sh.BAT)", git + R"(\sh.EXE)"},
       git + R"(\sh.EXE)"},
      {"windows: a sh.cmd alone is none",
       PathRules::Windows,
       R"(C:\tools)",
       ".CMD;.BAT",
       {R"(C:\tools\sh.CMD)", R"(C:\tools\sh.cmd)"},
       ""},
      {"windows: PATHEXT's order between .com and .exe",
       PathRules::Windows,
       R"(C:\t)",
       ".exe;.com",
       {R"(C:\t\sh.com)", R"(C:\t\sh.exe)"},
       R"(C:\t\sh.exe)"},
      {"windows: .COM before .EXE without PATHEXT",
       PathRules::Windows,
       R"(C:\t)",
       "",
       {R"(C:\t\sh.COM)", R"(C:\t\sh.EXE)"},
       R"(C:\t\sh.COM)"},
      {"windows: a PATHEXT without either still finds .exe",
       PathRules::Windows,
       R"(C:\t)",
       ".BAT;.PY",
       {R"(C:\t\sh.EXE)"},
       R"(C:\t\sh.EXE)"},
      {"windows: the name without an ending is not run",
       PathRules::Windows,
       R"(C:\t)",
       ".EXE",
       {R"(C:\t\sh)"},
       ""},
      {"windows: quotes around a folder, empty entries",
       PathRules::Windows,
       R"(;"C:\My Tools";;)",
       ".EXE",
       {R"(C:\My Tools\sh.EXE)"},
       R"(C:\My Tools\sh.EXE)"},
      {"windows: a folder ending in a separator",
       PathRules::Windows,
       R"(C:\t\;D:/u/)",
       ".EXE",
       {R"(D:/u/sh.EXE)"},
       R"(D:/u/sh.EXE)"},
      {"windows: ':' does not separate", PathRules::Windows, R"(C:\t)", ".EXE", {R"(\t\sh.EXE)"}, ""},
      {"windows: an empty PATH", PathRules::Windows, "", ".EXE", {R"(\sh.EXE)", "sh.EXE"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::set<std::string> asked;
    std::string got = os::findOnSearchPath("sh", c.path, c.pathext, c.rules, [&](const std::string& p) {
      asked.insert(p);
      return c.files.count(p) > 0;
    });
    EXPECT_EQ(got, c.want);
    for (const std::string& p : asked) {
      if (c.rules == PathRules::Windows) {
        EXPECT_EQ(p.find(".BAT"), std::string::npos) << p;
        EXPECT_EQ(p.find(".CMD"), std::string::npos) << p;
      }
    }
  }
}

}  // namespace
