// What reading and saving one of our files does with each kind of thing at its path, as one table
// that both families run: on Linux in the unit tests, and under Wine in the windows gate. Rows that
// only one family has say so in their name.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "os/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/scratch.h"
#endif

namespace {

namespace fs = std::filesystem;

#ifdef _WIN32
const std::string Sep = "\\";
#else
const std::string Sep = "/";
#endif

// A fresh folder under the system's temporary folder, removed with what is in it.
class Folder {
 public:
  Folder() {
    std::random_device rd;
    path_ = (fs::temp_directory_path() / ("quilbo-os-files-" + std::to_string(rd()))).string();
    fs::create_directory(path_);
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  std::string operator/(const std::string& rel) const { return path_ + Sep + rel; }

 private:
  std::string path_;
};

void spit(const std::string& path, const std::string& content) {
  std::ofstream out(fs::path(path), std::ios::binary);
  out << content;
}

// What lies at path, in a form that tells a change: its kind and, for a regular file, its content.
std::string whatIsAt(const std::string& path) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(path, ec);
  switch (st.type()) {
    case fs::file_type::not_found:
      return "nothing";
    case fs::file_type::directory:
      return "a folder";
    case fs::file_type::symlink:
      return "a link to " + fs::read_symlink(path, ec).string();
    case fs::file_type::fifo:
      return "a FIFO";
    case fs::file_type::socket:
      return "a socket";
    case fs::file_type::character:
      return "a character device";
    case fs::file_type::regular: {
      std::ifstream in(fs::path(path), std::ios::binary);
      std::ostringstream s;
      s << in.rdbuf();
      return "a file holding " + s.str();
    }
    default:
      return "something else";
  }
}

bool isObject(const std::string& s) { return !s.empty() && s[0] == '{'; }

// Puts the case's thing at path; why it cannot, or "" when it did.
using Maker = std::function<std::string(const std::string& path)>;

std::string nothing(const std::string&) { return ""; }

#ifndef _WIN32
using support::makeSocket;
#endif

struct Case {
  const char* name;
  std::string at;  // below the case's folder; a name of the system's own when absolute
  Maker make;
  os::FileRead read;
  os::Save save;
  std::string saveErr;  // below the folder: what *err names when the save does not happen
};

std::vector<Case> cases() {
  const std::string notFolder = "plain" + Sep + "f";
  std::vector<Case> rows = {
      {"nothing there", "f", nothing, os::FileRead::Missing, os::Save::Done, ""},
      {"missing folders", "a" + Sep + "b" + Sep + "f", nothing, os::FileRead::Missing, os::Save::Done, ""},
      {"a file of ours", "f", [](const std::string& p) { return spit(p, "{\"a\":1}"), std::string(); },
       os::FileRead::Read, os::Save::Done, ""},
      {"a file the rule rejects", "f", [](const std::string& p) { return spit(p, "notes"), std::string(); },
       os::FileRead::Read, os::Save::NotOurs, "f"},
      {"a folder", "f", [](const std::string& p) { return fs::create_directory(p) ? "" : "mkdir failed"; },
       os::FileRead::Failed, os::Save::NotRegular, "f"},
      {"a file where a folder is needed", notFolder,
       [](const std::string& p) { return spit(p.substr(0, p.size() - 2), "x"), std::string(); },
       os::FileRead::Missing, os::Save::Failed, "plain: Not a directory"},
#ifdef _WIN32
      {"the device NUL (Windows)", "NUL", nothing, os::FileRead::Failed, os::Save::NotRegular, "NUL"},
      {"the console CON (Windows)", "CON", nothing, os::FileRead::Failed, os::Save::NotRegular, "CON"},
      {"a link to a folder (a reparse point)", "f",
       [](const std::string& p) {
         std::string real = p.substr(0, p.size() - 1) + "real";
         fs::create_directory(real);
         std::wstring link = fs::path(p).wstring(), target = fs::path(real).wstring();
         // Wine answers success and makes nothing.
         if (CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY) != 0 &&
             GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES) {
           return std::string();
         }
         return std::string("this system makes no folder links here (CreateSymbolicLinkW)");
       },
       os::FileRead::Failed, os::Save::NotRegular, "f"},
#else
      {"a character device (POSIX)", "f",
       [](const std::string& p) {
         if (::mknod(p.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) return "";
         return "mknod of /dev/null's device needs root (CAP_MKNOD)";
       },
       os::FileRead::Failed, os::Save::NotRegular, "f"},
      {"a FIFO (POSIX)", "f",
       [](const std::string& p) { return ::mkfifo(p.c_str(), 0600) == 0 ? "" : "mkfifo failed"; },
       os::FileRead::Failed, os::Save::NotRegular, "f"},
      {"a socket (POSIX)", "f", makeSocket, os::FileRead::Failed, os::Save::NotRegular, "f"},
      {"a link to a folder", "f",
       [](const std::string& p) {
         std::string real = p.substr(0, p.size() - 1) + "real";
         fs::create_directory(real);
         return ::symlink("real", p.c_str()) == 0 ? "" : "symlink failed";
       },
       os::FileRead::Failed, os::Save::NotRegular, "real"},
#endif
  };
  return rows;
}

TEST(OsFiles, EachKindOfThingAtThePath) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Folder dir;
    bool system = fs::path(c.at).is_absolute() || c.at == "NUL" || c.at == "CON";
    std::string path = system ? c.at : dir / c.at;
    std::string why = c.make(path);
    if (!why.empty()) {
      std::printf("[ SKIPPED  ] row \"%s\": %s\n", c.name, why.c_str());
      continue;
    }
    std::string before = whatIsAt(path);
    std::string content, err;
    EXPECT_EQ(os::readOwnFile(path, &content, &err), c.read) << err;
    if (c.read == os::FileRead::Failed && c.at == "f") {
      EXPECT_EQ(err, path + ": not a regular file");
    }
    if (c.read == os::FileRead::Missing) {
      EXPECT_EQ(err, "");
    }

    const std::string data = "{\"saved\":true}\n";
    err.clear();
    EXPECT_EQ(os::replaceAtomically(path, data, &err, isObject), c.save) << err;
    if (c.save == os::Save::Done) {
      EXPECT_EQ(whatIsAt(path), "a file holding " + data);
      EXPECT_TRUE(os::holdsExactly(path, data));
      continue;
    }
    EXPECT_EQ(err, system ? c.saveErr : dir / c.saveErr);
    EXPECT_EQ(whatIsAt(path), before) << "left untouched";
    EXPECT_FALSE(os::holdsExactly(path, data));
  }
}

TEST(OsFiles, NothingIsLeftBesideAReplacedFile) {
  Folder dir;
  std::string path = dir / "cursor", err;
  ASSERT_EQ(os::replaceAtomically(path, "1\n", &err), os::Save::Done) << err;
  ASSERT_EQ(os::replaceAtomically(path, "22\n", &err), os::Save::Done) << err;
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(fs::path(path).parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"cursor"});
  EXPECT_TRUE(os::holdsExactly(path, "22\n"));
  EXPECT_FALSE(os::holdsExactly(path, "1\n"));
}

}  // namespace
