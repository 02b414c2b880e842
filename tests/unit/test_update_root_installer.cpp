#include "update/root_installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "update/root_only_path.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The whole root installation, with its roll-back, runs for real through the pkexec stand-in in
// tests/integration/test_bundle_installer.py; these are its parts that need no archive.

TEST(RollBackTarget, FollowsOnlyFromAKeptReleasesOwnExecutable) {
  struct Case {
    const char* executable;
    const char* target;  // nullptr: refused
  };
  for (const Case& c : {
           Case{"/opt/orvel-update-previous.Orvel.app/Orvel.app/Contents/MacOS/orvel",
                "/opt/Orvel.app"},
           Case{"/orvel-update-previous.Orvel.app/Orvel.app/Contents/MacOS/orvel", "/Orvel.app"},
           Case{"/a b/orvel-update-previous.My App.app/My App.app/Contents/MacOS/orvel-local",
                "/a b/My App.app"},
           // Not kept: the bundle itself, or a kept folder of another bundle's name.
           Case{"/opt/Orvel.app/Contents/MacOS/orvel", nullptr},
           Case{"/opt/orvel-update-previous.Other.app/Orvel.app/Contents/MacOS/orvel", nullptr},
           Case{"/opt/orvel-update-previous./Orvel.app/Contents/MacOS/orvel", nullptr},
           Case{"/opt/orvel-update-previous.Orvel.app/Contents/MacOS/orvel", nullptr},
           // Not an executable of a bundle.
           Case{"/opt/orvel-update-previous.Orvel.app/Orvel.app/Contents/orvel", nullptr},
           Case{"/opt/orvel-update-previous.Orvel.app/Orvel.app/MacOS/orvel", nullptr},
           // Relative, or not written plainly: the text must be the kernel's own name of it.
           Case{"opt/orvel-update-previous.Orvel.app/Orvel.app/Contents/MacOS/orvel", nullptr},
           Case{"/opt/x/../orvel-update-previous.Orvel.app/Orvel.app/Contents/MacOS/orvel",
                nullptr},
           Case{"/opt/orvel-update-previous.Orvel.app/./Orvel.app/Contents/MacOS/orvel", nullptr},
           Case{"/opt//orvel-update-previous.Orvel.app/Orvel.app/Contents/MacOS/orvel", nullptr},
       }) {
    Result<fs::path> target = roll_back_target(c.executable);
    if (c.target == nullptr) {
      ASSERT_FALSE(target.has_value()) << c.executable << " -> " << target->string();
      EXPECT_EQ(target.error().message, "the roll-back runs only from a kept previous release");
    } else {
      ASSERT_TRUE(target.has_value()) << c.executable << ": " << target.error().message;
      EXPECT_EQ(*target, fs::path(c.target)) << c.executable;
    }
  }
}

TEST(RollBackTarget, IsTheBundleWhoseKeptReleaseItIs) {
  for (const char* bundle : {"/opt/Orvel.app", "/usr/local/lib/Orvel Local.app", "/Orvel.app"}) {
    const fs::path kept = kept_previous_bundle(bundle);
    EXPECT_EQ(kept.parent_path().parent_path(), fs::path(bundle).parent_path());
    Result<fs::path> target = roll_back_target(kept / "Contents/MacOS/orvel");
    ASSERT_TRUE(target.has_value()) << bundle;
    EXPECT_EQ(*target, fs::path(bundle));
  }
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private folder under the temporary folder (root's and sticky) with
// a/b/Orvel.app/Contents/MacOS/orvel in it, all root's and 0755.
class RootOwnedTree : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders to another user";
    std::string pattern = (fs::temp_directory_path() / "orvel-root-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = fs::canonical(pattern);
    ::chmod(root_.c_str(), 0755);
    bundle_ = root_ / "a" / "b" / "Orvel.app";
    exe_ = bundle_ / "Contents" / "MacOS" / "orvel";
    fs::create_directories(exe_.parent_path());
    for (fs::path dir = exe_.parent_path(); dir != root_; dir = dir.parent_path()) {
      ::chmod(dir.c_str(), 0755);
    }
    std::ofstream(exe_) << "new";
    ::chmod(exe_.c_str(), 0755);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The kept folder with an older bundle in it, as root's installation leaves it.
  void keep_previous() {
    const fs::path kept = kept_previous_bundle(bundle_);
    fs::create_directories(kept / "Contents" / "MacOS");
    std::ofstream(kept / "Contents" / "MacOS" / "orvel") << "old";
    for (fs::path dir = kept; dir != root_ / "a" / "b"; dir = dir.parent_path()) {
      ::chmod(dir.c_str(), 0755);
    }
  }

  fs::path root_, bundle_, exe_;
};

TEST_F(RootOwnedTree, EveryFolderDownFromTheRootMustBeRootsAlone) {
  struct Case {
    fs::path changed;
    uid_t owner;
    mode_t mode;
    bool accepted;
  };
  const fs::path a = root_ / "a";
  for (const Case& c : {
           Case{a, 0, 0775, false},                     // writable by the group
           Case{a, 0, 0757, false},                     // writable by others
           Case{a, 65534, 0755, false},                 // another user's
           Case{a, 0, 01777, true},                     // sticky: nobody moves root's entries
           Case{a, 65534, 01777, false},                // sticky but another user's
           Case{bundle_ / "Contents", 0, 0775, false},  // inside the bundle too
           Case{exe_, 0, 0775, false},                  // and the executable itself
       }) {
    ASSERT_EQ(::chown(c.changed.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
    Result<UniqueFd> opened = open_root_only_path(exe_, RootOnlyKind::kFile);
    if (c.accepted) {
      EXPECT_TRUE(opened.has_value()) << c.changed << ": " << opened.error().message;
    } else {
      ASSERT_FALSE(opened.has_value()) << c.changed;
      EXPECT_EQ(opened.error().message,
                c.changed.string() + " can be changed by other users than root");
    }
    ASSERT_EQ(::chown(c.changed.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.changed.c_str(), 0755), 0);
  }
  EXPECT_TRUE(open_root_only_path(exe_, RootOnlyKind::kFile).has_value());
}

TEST_F(RootOwnedTree, AFolderOnTheWayMustNotBeALink) {
  // b is replaced by a link to a root-owned copy of itself: the path still leads to a valid
  // bundle, but through a link that whoever may change its folder could point elsewhere.
  const fs::path b = root_ / "a" / "b";
  fs::rename(b, root_ / "real-b");
  fs::create_directory_symlink(root_ / "real-b", b);
  Result<UniqueFd> opened = open_root_only_path(exe_, RootOnlyKind::kFile);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message, b.string() + " is a symbolic link");
  Result<UniqueFd> folder = open_root_only_path(b, RootOnlyKind::kFolder);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().message, b.string() + " is a symbolic link");
}

// A release archive of a bundle whose executable says `text`, made by tar.
std::vector<std::uint8_t> release_archive(const fs::path& scratch, const std::string& text) {
  const fs::path bundle = scratch / "Orvel.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  std::ofstream(bundle / "Contents" / "MacOS" / "orvel") << text;
  ::chmod((bundle / "Contents" / "MacOS" / "orvel").c_str(), 0755);
  const fs::path out = scratch / "release.tar.gz";
  const std::string command =
      "tar -C '" + scratch.string() + "' -czf '" + out.string() + "' Orvel.app";
  EXPECT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> entries_of(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(RootOwnedTree, InstallKeepsThePreviousBundleInTheKeptFolder) {
  const fs::path scratch = root_ / "scratch";
  const std::vector<std::uint8_t> archive = release_archive(scratch, "newer");
  std::ofstream(exe_) << "old";
  InstallerOptions options;
  Result<RootInstallation> installed = root_install_bundle(archive, bundle_, options);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(read_text(exe_), "newer");
  EXPECT_EQ(read_text(kept_previous_bundle(bundle_) / "Contents" / "MacOS" / "orvel"), "old");
  EXPECT_TRUE(installed->not_kept.empty()) << installed->not_kept;
  ASSERT_TRUE(installed->kept.has_value());
  const std::optional<KeptFolderId> kept = kept_folder_id(bundle_);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(installed->kept->inode, kept->inode);
}

// After the swap the new release is in place; when the work folder that holds the previous
// bundle cannot become the kept folder, the previous bundle stays where it is, the installation
// counts as done, and what happened names the folder.
TEST_F(RootOwnedTree, APreviousBundleThatCannotBeKeptIsLeftWhereItIs) {
  const fs::path scratch = root_ / "scratch";
  const std::vector<std::uint8_t> archive = release_archive(scratch, "newer");
  std::ofstream(exe_) << "old";
  InstallerOptions options;
  std::string work_folder;
  options.keep_rename = [&](int, const std::string& from, const std::string& to) {
    work_folder = from;
    EXPECT_EQ(to, "orvel-update-previous.Orvel.app");
    return EXDEV;
  };
  Result<RootInstallation> installed = root_install_bundle(archive, bundle_, options);
  ASSERT_TRUE(installed.has_value()) << installed.error().message;
  EXPECT_EQ(read_text(exe_), "newer");
  EXPECT_FALSE(installed->kept.has_value());
  ASSERT_FALSE(work_folder.empty());
  const fs::path left = root_ / "a" / "b" / work_folder / "Orvel.app";
  EXPECT_EQ(read_text(left / "Contents" / "MacOS" / "orvel"), "old");
  EXPECT_EQ(installed->not_kept,
            "the new release is installed, but the previous one could not be kept (" +
                (root_ / "a" / "b" / "orvel-update-previous.Orvel.app").string() + ": " +
                std::generic_category().message(EXDEV) + "); it is left in " + left.string());
  EXPECT_EQ(entries_of(root_ / "a" / "b"), (std::vector<std::string>{"Orvel.app", work_folder}));
  EXPECT_FALSE(kept_folder_id(bundle_).has_value());
}

TEST_F(RootOwnedTree, RollBackPutsTheKeptBundleBackAndRemovesTheKeptFolder) {
  keep_previous();
  ASSERT_TRUE(root_roll_back(bundle_).has_value());
  EXPECT_EQ(read_text(exe_), "old");
  EXPECT_FALSE(fs::exists(kept_previous_bundle(bundle_).parent_path()));
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "a" / "b"), fs::directory_iterator()), 1);
}

TEST_F(RootOwnedTree, DiscardRemovesOnlyTheKeptFolder) {
  keep_previous();
  ASSERT_TRUE(root_discard_previous(bundle_).has_value());
  EXPECT_EQ(read_text(exe_), "new");
  EXPECT_FALSE(fs::exists(kept_previous_bundle(bundle_).parent_path()));
}

// Two installations of one shared bundle, the second while the first still waits for its
// verdict: the first one's late verdict leaves the second one's kept folder alone.
TEST_F(RootOwnedTree, DiscardLeavesTheKeptFolderOfALaterInstallation) {
  keep_previous();
  const std::optional<KeptFolderId> first = kept_folder_id(bundle_);
  ASSERT_TRUE(first.has_value());
  const fs::path kept_folder = kept_previous_bundle(bundle_).parent_path();
  // The later installation's kept folder, by the same name; the first one is moved away and
  // kept meanwhile, so that the file system cannot hand its inode to the new folder.
  const fs::path moved = root_ / "a" / "first-kept";
  fs::rename(kept_folder, moved);
  fs::create_directories(kept_previous_bundle(bundle_));
  ASSERT_TRUE(root_discard_previous(bundle_, first).has_value());
  EXPECT_TRUE(fs::exists(kept_previous_bundle(bundle_)));
  // Its own folder is removed.
  ASSERT_TRUE(root_discard_previous(bundle_, kept_folder_id(bundle_)).has_value());
  EXPECT_FALSE(fs::exists(kept_folder));
  fs::remove_all(moved);
}

TEST_F(RootOwnedTree, RollBackRefusesAKeptFolderOthersCanChange) {
  keep_previous();
  const fs::path kept_folder = kept_previous_bundle(bundle_).parent_path();
  struct Case {
    fs::path changed;
    uid_t owner;
    mode_t mode;
  };
  for (const Case& c :
       {Case{kept_folder, 65534, 0755}, Case{kept_folder, 0, 0777},
        Case{kept_previous_bundle(bundle_), 65534, 0755}, Case{root_ / "a", 0, 0777}}) {
    ASSERT_EQ(::chown(c.changed.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(c.changed.c_str(), c.mode), 0);
    Result<void> back = root_roll_back(bundle_);
    ASSERT_FALSE(back.has_value()) << c.changed;
    EXPECT_EQ(back.error().message,
              c.changed.string() + " can be changed by other users than root");
    EXPECT_EQ(read_text(exe_), "new");
    EXPECT_EQ(read_text(kept_previous_bundle(bundle_) / "Contents" / "MacOS" / "orvel"), "old");
    ASSERT_EQ(::chown(c.changed.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(c.changed.c_str(), 0755), 0);
  }
}

}  // namespace
}  // namespace orvel
