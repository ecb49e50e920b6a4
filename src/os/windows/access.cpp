#include "os/windows/access.h"

// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>

#include <string>

namespace os {

namespace {

// The rights that let another user change a file's content or take it over.
constexpr ACCESS_MASK WriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The user of this process, read once; nullptr when it cannot be told.
PSID userSid() {
  alignas(TOKEN_USER) static char buf[256];
  static PSID sid = [] {
    HANDLE token = nullptr;
    if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return PSID{};
    DWORD n = 0;
    bool ok = GetTokenInformation(token, TokenUser, buf, sizeof buf, &n) != 0;
    CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buf)->User.Sid : PSID{};
  }();
  return sid;
}

bool isUser(PSID sid) { return userSid() != nullptr && EqualSid(sid, userSid()) != 0; }

bool isSystemOrAdmins(PSID sid) {
  return IsWellKnownSid(sid, WinLocalSystemSid) != 0 || IsWellKnownSid(sid, WinBuiltinAdministratorsSid) != 0;
}

// What a file's access list grants.
struct Grants {
  bool othersWrite = false;     // someone else may write it
  bool othersAnything = false;  // someone else is granted anything at all
  bool user = false;            // the user is granted something
};

Grants grantsOf(const ACL* dacl) {
  Grants g;
  if (dacl == nullptr) {  // no list: everyone may do everything
    g.othersWrite = g.othersAnything = true;
    return g;
  }
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (GetAce(const_cast<ACL*>(dacl), i, &ace) == 0) {
      g.othersWrite = g.othersAnything = true;
      break;
    }
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what is made in a folder
    if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
        header->AceType == ACCESS_DENIED_OBJECT_ACE_TYPE ||
        header->AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE) {
      // An entry of a kind not read here may grant anything to anyone.
      g.othersWrite = g.othersAnything = true;
      continue;
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    if (isUser(sid)) {
      g.user = true;
    } else if (!isSystemOrAdmins(sid)) {
      g.othersAnything = true;
      if ((allowed->Mask & WriteRights) != 0) g.othersWrite = true;
    }
  }
  return g;
}

// The owner and access list of the open file; rc says why not.
struct Security {
  PSID owner = nullptr;
  ACL* dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = ERROR_SUCCESS;
  explicit Security(HANDLE f) {
    rc = GetSecurityInfo(f, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                         nullptr, &dacl, nullptr, &sd);
  }
  ~Security() {
    if (sd != nullptr) LocalFree(sd);
  }
  Security(const Security&) = delete;
  Security& operator=(const Security&) = delete;
  bool unsupported() const { return rc == ERROR_NOT_SUPPORTED || rc == ERROR_INVALID_FUNCTION; }
};

}  // namespace

OwnerOnly::OwnerOnly(bool folder) {
  sa_.nLength = sizeof sa_;
  LPWSTR user = nullptr;
  if (userSid() == nullptr || ConvertSidToStringSidW(userSid(), &user) == 0) return;
  // P: protected, so nothing of the folder's list is inherited; FA: all access; OICI: inherited by
  // the files and folders made inside.
  std::wstring inherit = folder ? L"OICI" : L"";
  std::wstring sddl =
      L"D:P(A;" + inherit + L";FA;;;" + user + L")(A;" + inherit + L";FA;;;SY)(A;" + inherit + L";FA;;;BA)";
  LocalFree(user);
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr) !=
      0) {
    sa_.lpSecurityDescriptor = sd;
  }
}

OwnerOnly::~OwnerOnly() {
  if (sa_.lpSecurityDescriptor != nullptr) LocalFree(sa_.lpSecurityDescriptor);
}

bool believable(HANDLE f) {
  Security s(f);
  if (s.rc != ERROR_SUCCESS) return s.unsupported();
  Grants g = grantsOf(s.dacl);
  if (g.othersWrite) return false;
  if (s.owner == nullptr || isUser(s.owner) || isSystemOrAdmins(s.owner)) return true;
  return g.user && !g.othersAnything;
}

bool ownerOnly(HANDLE f) {
  Security s(f);
  if (s.rc != ERROR_SUCCESS) return s.unsupported();
  Grants g = grantsOf(s.dacl);
  return s.owner != nullptr && isUser(s.owner) && g.user && !g.othersAnything;
}

}  // namespace os
