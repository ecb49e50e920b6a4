// Links and folders along the whole way to a file of ours: a link another user planted in a shared
// sticky folder is not followed at any component, and nothing found in a folder anyone may write
// (without the sticky bit) is believed, for reading and for saving, whatever the host's
// protected_symlinks setting. The other user's entries need root, as in CI.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "os/files.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

// A uid and gid that no account on the machine has: the other user.
constexpr uid_t Stranger = 54321;

using support::slurp;

// A temporary folder named after this test.
struct TempDir : support::TempDir {
  TempDir() : support::TempDir("path_trust") {}
};

void spit(const std::string& path, const std::string& content) { support::spit(path, content, 0600); }

bool isObject(const std::string& s) { return !s.empty() && s[0] == '{'; }

const std::string Mine = "{\"mine\":true}\n";

// dir/victim/config.json: the user's own other configuration, which a planted link points at;
// dir/shared: the shared folder, of the mode and owner a case gives.
struct Layout {
  TempDir dir;
  std::string victim = dir / "victim";
  std::string shared = dir / "shared";
  Layout(mode_t sharedMode, bool strangersFolder) {
    EXPECT_EQ(::mkdir(victim.c_str(), 0700), 0);
    spit(victim + "/config.json", Mine);
    EXPECT_EQ(::mkdir(shared.c_str(), 0700), 0);
    EXPECT_EQ(::chmod(shared.c_str(), sharedMode), 0);
    if (strangersFolder) {
      EXPECT_EQ(::chown(shared.c_str(), Stranger, Stranger), 0);
    }
  }
  // A link at at to the victim's folder, the other user's when strangers.
  void link(const std::string& at, bool strangers) {
    EXPECT_EQ(::symlink(victim.c_str(), at.c_str()), 0);
    if (strangers) {
      EXPECT_EQ(::lchown(at.c_str(), Stranger, Stranger), 0);
    }
  }
};

TEST(PathTrust, EveryComponentIsJudged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries another user's";
  struct Case {
    const char* name;
    mode_t shared;
    bool strangersFolder;
    // Puts the case's entries in place and returns the path to read and save.
    std::string (*plant)(Layout& l);
    os::FileRead read;
    os::Save save;
    const char* refusedAt;  // below dir: what the refusal names
  };
  const Case cases[] = {
      {"another user's folder link in a sticky world-writable folder", 01777, false,
       [](Layout& l) { return l.link(l.shared + "/qbdir", true), l.shared + "/qbdir/config.json"; },
       os::FileRead::Untrusted, os::Save::PlantedLink, "shared/qbdir"},
      {"the same link passed through with .. after it", 01777, false,
       [](Layout& l) { return l.link(l.shared + "/qbdir", true), l.shared + "/qbdir/../victim/config.json"; },
       os::FileRead::Untrusted, os::Save::PlantedLink, "shared/qbdir"},
      {"our own link of ours to it, then the planted one", 01777, false,
       [](Layout& l) {
         l.link(l.shared + "/qbdir", true);
         EXPECT_EQ(::symlink((l.shared + "/qbdir").c_str(), (l.dir / "mine").c_str()), 0);
         return l.dir / "mine/config.json";
       },
       os::FileRead::Untrusted, os::Save::PlantedLink, "shared/qbdir"},
      {"our folder link in a sticky world-writable folder", 01777, false,
       [](Layout& l) { return l.link(l.shared + "/qbdir", false), l.shared + "/qbdir/config.json"; },
       os::FileRead::Read, os::Save::Done, ""},
      {"the folder owner's link in their sticky world-writable folder", 01777, true,
       [](Layout& l) { return l.link(l.shared + "/qbdir", true), l.shared + "/qbdir/config.json"; },
       os::FileRead::Untrusted, os::Save::PlantedLink, "shared/qbdir"},
      {"another user's link in their own folder, which only they may write", 0755, true,
       [](Layout& l) { return l.link(l.shared + "/qbdir", true), l.shared + "/qbdir/config.json"; },
       os::FileRead::Untrusted, os::Save::PlantedLink, "shared/qbdir"},
      {"another user's link in a sticky folder only its owner may write", 01755, false,
       [](Layout& l) { return l.link(l.shared + "/qbdir", true), l.shared + "/qbdir/config.json"; },
       os::FileRead::Read, os::Save::Done, ""},
      {"another user's folder link in a world-writable folder that is not sticky", 0777, false,
       [](Layout& l) { return l.link(l.shared + "/qbdir", true), l.shared + "/qbdir/config.json"; },
       os::FileRead::Untrusted, os::Save::OpenFolder, "shared/qbdir"},
      {"our folder link there", 0777, false,
       [](Layout& l) { return l.link(l.shared + "/qbdir", false), l.shared + "/qbdir/config.json"; },
       os::FileRead::Untrusted, os::Save::OpenFolder, "shared/qbdir"},
      {"our own folder there", 0777, false,
       [](Layout& l) {
         EXPECT_EQ(::mkdir((l.shared + "/real").c_str(), 0700), 0);
         spit(l.shared + "/real/config.json", Mine);
         return l.shared + "/real/config.json";
       },
       os::FileRead::Untrusted, os::Save::OpenFolder, "shared/real"},
      {"our own file there", 0777, false,
       [](Layout& l) { return spit(l.shared + "/config.json", Mine), l.shared + "/config.json"; },
       os::FileRead::Untrusted, os::Save::OpenFolder, "shared/config.json"},
      {"nothing there yet", 0777, false, [](Layout& l) { return l.shared + "/config.json"; },
       os::FileRead::Missing, os::Save::OpenFolder, "shared/config.json"},
      {"a folder that would be made there", 0777, false,
       [](Layout& l) { return l.shared + "/new/config.json"; }, os::FileRead::Missing, os::Save::OpenFolder,
       "shared/new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Layout l(c.shared, c.strangersFolder);
    std::string path = c.plant(l);
    std::string content, err;
    EXPECT_EQ(os::readOwnFile(path, &content, &err), c.read) << err;
    if (c.read == os::FileRead::Untrusted) {
      EXPECT_EQ(err, path);
    }
    if (c.read == os::FileRead::Read) {
      EXPECT_EQ(content, Mine);
    }
    err.clear();
    const std::string data = "{\"new\":true}\n";
    EXPECT_EQ(os::replaceAtomically(path, data, &err, isObject), c.save) << err;
    if (c.save == os::Save::Done) {
      EXPECT_EQ(slurp(l.victim + "/config.json"), data);
      continue;
    }
    EXPECT_EQ(err, l.dir / c.refusedAt);
    EXPECT_EQ(slurp(l.victim + "/config.json"), Mine);
    EXPECT_FALSE(fs::exists(l.shared + "/new"));
  }
}

// The other user swaps their folder for a link to the victim's, and back, as fast as they can
// while we read and save through it: whatever the timing, the victim's file is never read as
// believed nor written.
TEST(PathTrust, ASwapDuringTheWalkNeverReachesTheVictim) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make entries another user's";
  Layout l(01777, false);
  ASSERT_EQ(::mkdir((l.shared + "/qbdir").c_str(), 0755), 0);
  ASSERT_EQ(::chown((l.shared + "/qbdir").c_str(), Stranger, Stranger), 0);
  l.link(l.shared + "/swap", true);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread other([&] {
    while (!done.load()) {
      if (::renameat2(AT_FDCWD, (l.shared + "/qbdir").c_str(), AT_FDCWD, (l.shared + "/swap").c_str(),
                      RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  const std::string path = l.shared + "/qbdir/config.json";
  int refused = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string content, err;
    os::FileRead got = os::readOwnFile(path, &content, &err);
    if (got == os::FileRead::Read) {
      EXPECT_NE(content, Mine) << "read the victim's file through the link";
    }
    os::Save how = os::replaceAtomically(path, "{\"run\":" + std::to_string(i) + "}\n", &err, isObject);
    if (how == os::Save::PlantedLink) ++refused;
  }
  done = true;
  other.join();
  EXPECT_EQ(slurp(l.victim + "/config.json"), Mine);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(refused, 0) << "the link was never in place when a save looked";
}

}  // namespace
