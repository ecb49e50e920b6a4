// Saves on Windows as a desktop meets them: the access list of a file a save creates outside
// AppData and what loading believes, a file held open by another program, paths over MAX_PATH, the
// change time, and a code page converted. Run under Wine by the windows gate, whose access lists
// stand for the Unix modes of the files (so only the grants themselves can be looked at here).
#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "os/console.h"
#include "os/files.h"
#include "os/windows/wide.h"

namespace {

// A fresh folder under the system's temporary folder, removed with what is in it.
class Folder {
 public:
  Folder() {
    wchar_t base[MAX_PATH + 1] = {0};
    GetTempPathW(MAX_PATH, base);
    path_ = os::narrow(base) + "quilbo-saves-" + std::to_string(GetCurrentProcessId()) + "-" +
            std::to_string(++count_);
    CreateDirectoryW(os::widen(path_).c_str(), nullptr);
  }
  ~Folder() {
    std::error_code ec;
    std::filesystem::remove_all(L"\\\\?\\" + os::widen(path_), ec);
  }
  const std::string& path() const { return path_; }

 private:
  static inline int count_ = 0;
  std::string path_;
};

// The user this process runs as, read from its token.
class CurrentUser {
 public:
  CurrentUser() {
    HANDLE token = nullptr;
    DWORD n = 0;
    OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
    GetTokenInformation(token, TokenUser, buf_, sizeof buf_, &n);
    CloseHandle(token);
  }
  PSID sid() { return reinterpret_cast<TOKEN_USER*>(buf_)->User.Sid; }

 private:
  alignas(TOKEN_USER) char buf_[256] = {};
};

// The access list of the file at path in SDDL form, and whether it grants anyone but the user
// (S-1-5-21-...-RID of this process), SYSTEM and the Administrators anything.
struct Acl {
  std::wstring sddl;
  bool othersGranted = true;
};

Acl aclOf(const std::string& path) {
  Acl a;
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (GetNamedSecurityInfoW(os::widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return a;
  }
  LPWSTR text = nullptr;
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr) != 0) {
    a.sddl = text;
    LocalFree(text);
  }
  CurrentUser me;
  PSID user = me.sid();
  a.othersGranted = dacl == nullptr;
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    GetAce(dacl, i, &ace);
    if (static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (EqualSid(sid, user) == 0 && IsWellKnownSid(sid, WinLocalSystemSid) == 0 &&
        IsWellKnownSid(sid, WinBuiltinAdministratorsSid) == 0) {
      a.othersGranted = true;
    }
  }
  LocalFree(sd);
  return a;
}

// Makes the file at path with the content x and the access list of sddl, in which US stands for
// the user. The list is given at creation and, when it grants others more than reading, set again
// afterwards: Wine passes the first through the umask, and the second cannot take a grant away.
void makeWithAcl(const std::string& path, std::wstring sddl) {
  CurrentUser me;
  LPWSTR user = nullptr;
  ConvertSidToStringSidW(me.sid(), &user);
  for (std::size_t at = sddl.find(L";US)"); at != std::wstring::npos; at = sddl.find(L";US)")) {
    sddl.replace(at + 1, 2, user);
  }
  LocalFree(user);
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_NE(ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr),
            0);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  std::wstring wide = os::widen(path);
  HANDLE h = CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &sa, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  WriteFile(h, "x", 1, &n, nullptr);
  CloseHandle(h);
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  if (sddl.find(L";FA;;;WD)") != std::wstring::npos) {
    EXPECT_EQ(SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                    dacl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
  }
  LocalFree(sd);
}

TEST(WindowsSaves, ANewFileOutsideAppDataGrantsNoOneElseAnything) {
  Folder tmp;
  std::string path = tmp.path() + "\\bots\\x.json", err;
  // What the folder would hand down: everyone may read what is made in it.
  std::string plain = tmp.path() + "\\plain.txt";
  makeWithAcl(plain, L"D:(A;;FA;;;SY)(A;;FA;;;US)(A;;0x1200a9;;;WD)");
  ASSERT_TRUE(aclOf(plain).othersGranted) << "the system's default list is the user's alone here";
  ASSERT_EQ(os::replaceAtomically(path, "{}\n", &err), os::Save::Done) << err;
  Acl file = aclOf(path);
  EXPECT_FALSE(file.othersGranted) << os::narrow(file.sddl);
  Acl folder = aclOf(tmp.path() + "\\bots");
  EXPECT_FALSE(folder.othersGranted) << os::narrow(folder.sddl);
  EXPECT_TRUE(os::holdsExactly(path, "{}\n"));
}

TEST(WindowsSaves, LoadingBelievesOnlyAFileThatNoOneElseMayWrite) {
  struct Case {
    const char* name;
    const wchar_t* sddl;  // US: the user
    os::FileRead want;
    bool exactly;  // whether holdsExactly takes it as a save's own
  };
  const Case cases[] = {
      {"the user and SYSTEM alone", L"D:(A;;FA;;;SY)(A;;FA;;;US)", os::FileRead::Read, true},
      {"everyone may read it", L"D:(A;;FA;;;US)(A;;0x1200a9;;;WD)", os::FileRead::Read, false},
      {"everyone may write it", L"D:(A;;FA;;;US)(A;;FA;;;WD)", os::FileRead::Untrusted, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Folder tmp;
    std::string path = tmp.path() + "\\c.json", content, err;
    makeWithAcl(path, c.sddl);
    EXPECT_EQ(os::readOwnFile(path, &content, &err), c.want) << os::narrow(aclOf(path).sddl);
    EXPECT_EQ(os::holdsExactly(path, "x"), c.exactly) << os::narrow(aclOf(path).sddl);
  }
}

TEST(WindowsSaves, AFileHeldOpenWithoutSharingIsReplacedOnceItIsLetGo) {
  Folder tmp;
  std::string path = tmp.path() + "\\config.json", err;
  ASSERT_EQ(os::replaceAtomically(path, "old\n", &err), os::Save::Done) << err;
  HANDLE held = CreateFileW(os::widen(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  // A scanner's hold: 300 ms, then let go; the save runs meanwhile.
  std::thread scanner([held] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    CloseHandle(held);
  });
  bool saved = os::replaceAtomically(path, "new\n", &err) == os::Save::Done;
  scanner.join();
  EXPECT_TRUE(saved) << err;
  EXPECT_TRUE(os::holdsExactly(path, "new\n"));
}

TEST(WindowsSaves, APathOverMaxPathIsSavedAndRead) {
  Folder tmp;
  std::string path = tmp.path();
  while (path.size() < 300) path += "\\" + std::string(40, 'd');
  path += "\\config.json";
  std::string err, content;
  ASSERT_EQ(os::replaceAtomically(path, "{}\n", &err), os::Save::Done) << err;
  EXPECT_EQ(os::readOwnFile(path, &content, &err), os::FileRead::Read) << err;
  EXPECT_EQ(content, "{}\n");
  EXPECT_TRUE(os::holdsExactly(path, "{}\n"));
  EXPECT_TRUE(os::stampOf(path).exists);
  EXPECT_EQ(os::readOwnFile(path + ".missing", &content, &err), os::FileRead::Missing) << err;
  EXPECT_EQ(os::readOwnFile(tmp.path() + "\\none\\" + std::string(300, 'n') + "\\c.json", &content, &err),
            os::FileRead::Missing)
      << err;
}

TEST(WindowsSaves, TheChangeTimeIsNotTheCreationTime) {
  Folder tmp;
  std::string path = tmp.path() + "\\c.json", err;
  ASSERT_EQ(os::replaceAtomically(path, "a", &err), os::Save::Done) << err;
  // A creation time in 2001: the change time is the moment the times were set, this year.
  HANDLE h = CreateFileW(os::widen(path).c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  SYSTEMTIME st{2001, 1, 1, 1, 0, 0, 0, 0};
  FILETIME created;
  SystemTimeToFileTime(&st, &created);
  ASSERT_NE(SetFileTime(h, &created, nullptr, nullptr), 0);
  CloseHandle(h);
  ULARGE_INTEGER c{};
  c.LowPart = created.dwLowDateTime;
  c.HighPart = created.dwHighDateTime;
  os::FileStamp s = os::stampOf(path);
  ASSERT_TRUE(s.exists);
  EXPECT_GT(s.changedNs, static_cast<std::int64_t>(c.QuadPart) * 100 + std::int64_t{315360000} * 1000000000);
}

TEST(WindowsSaves, ALinkIsFollowedToItsEnd) {
  Folder tmp;
  std::string end = tmp.path() + "\\real.json", link = tmp.path() + "\\link.json", err;
  ASSERT_EQ(os::replaceAtomically(end, "{}\n", &err), os::Save::Done) << err;
  // Wine's CreateSymbolicLinkW says yes and makes nothing.
  if (CreateSymbolicLinkW(os::widen(link).c_str(), os::widen(end).c_str(), 0) == 0 ||
      GetFileAttributesW(os::widen(link).c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "no symbolic links here";
  }
  ASSERT_EQ(os::replaceAtomically(link, "{\"a\":1}\n", &err), os::Save::Done) << err;
  EXPECT_NE(GetFileAttributesW(os::widen(link).c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0U)
      << "the link stays";
  EXPECT_TRUE(os::holdsExactly(end, "{\"a\":1}\n"));
}

TEST(WindowsInput, BytesOfTheConsolesCodePageBecomeUtf8) {
  std::string out;
  ASSERT_TRUE(os::fromCodePage(936, "\xC4\xE3\xBA\xC3 ok", &out));
  EXPECT_EQ(out, "你好 ok");
  EXPECT_FALSE(os::fromCodePage(936, "\xC4\xE3\xFF", &out));
  EXPECT_FALSE(os::fromCodePage(65001, "\xC4\xE3", &out));
}

}  // namespace
