/*
 * Checks the command lines and refusals around an update that needs root, on both sides: the
 * request made through pkexec, and the install mode that pkexec starts. The fixtures build a
 * throwaway bundle in a temporary folder, whose tree the tests loosen or fill with odd files
 * before asking for an installation. Several tests skip themselves unless the effective user is
 * root. Apart from the signature test, failures are matched by their exact message, so rewording
 * an error means changing these tests too.
 */
#include "update/administrator_install.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace orvel {
namespace {

namespace fs = std::filesystem;

// The whole administrator step is run for real, as an unprivileged user against a root-owned
// bundle, in tests/integration/test_bundle_installer.py; these are the checks made before it.

TEST(AdministratorInstall, CommandIsPkexecByPathWithoutItsTerminalAgent) {
  auto argv = administrator_install_command("/opt/Orvel.app/Contents/MacOS/orvel", "/tmp/h/archive",
                                            "/tmp/h/signature", "0.2.0");
  EXPECT_EQ(argv,
            (std::vector<std::string>{"/usr/bin/pkexec", "--disable-internal-agent",
                                      "/opt/Orvel.app/Contents/MacOS/orvel", "--install-update",
                                      "/tmp/h/archive", "/tmp/h/signature", "0.2.0"}));
}

class AdministratorRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvel-admin-test.XXXXXX").string();
    // mkdtemp fills in the X's inside the buffer itself, so root_ can take the name only
    // afterwards. It creates the folder with mode 0700, which the chmod below widens.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::chmod(root_.c_str(), 0755);
    exe_ = root_ / "Orvel.app/Contents/MacOS/orvel";
    // These folders get 0777 less the process's umask; the install mode fixture further down sets
    // them to 0755 itself.
    fs::create_directories(exe_.parent_path());
    std::ofstream(exe_) << "#!/bin/sh\nexit 0\n";
    ::chmod(exe_.c_str(), 0755);
  }
  // GoogleTest runs this even after SetUp failed or skipped; root_ is then empty and nothing is
  // removed.
  void TearDown() override { fs::remove_all(root_); }

  // Drops the value of a successful installation, so that callers see only success or the error.
  Result<void> request() {
    static const std::vector<std::uint8_t> archive{1, 2, 3};
    auto installed = run_administrator_install({exe_, archive, "c2ln", "0.2.0"});
    if (!installed) return std::unexpected(installed.error());
    return {};
  }

  fs::path root_, exe_;
};

TEST_F(AdministratorRequestTest, RefusesAnExecutableThatOthersThanRootCanChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  struct Case {
    fs::path path;
    // True hands the path to uid and gid 65534, which must be refused even at mode 0755, where
    // only the owner can write.
    bool chown_to_user;
    mode_t mode;
  };
  for (const Case& c :
       {Case{exe_, true, 0755}, Case{exe_, false, 0775}, Case{exe_.parent_path(), false, 0777},
        Case{root_ / "Orvel.app/Contents", true, 0755}, Case{root_ / "Orvel.app", false, 0757}}) {
    struct stat before;
    ASSERT_EQ(::stat(c.path.c_str(), &before), 0);
    if (c.chown_to_user) {
      ASSERT_EQ(::chown(c.path.c_str(), 65534, 65534), 0);
    }
    ::chmod(c.path.c_str(), c.mode);
    auto result = request();
    ASSERT_FALSE(result.has_value()) << c.path;
    // The message has to name the loosened path itself: the fourth case expects the one ending in
    // Orvel.app/Contents, not the executable's.
    EXPECT_EQ(result.error().message, "Failed to move the new app into place: " + c.path.string() +
                                          " can be changed by other users than root");
    // The cases share one tree, so each undoes its change; otherwise a later case could be refused
    // because of an earlier path.
    ASSERT_EQ(::chown(c.path.c_str(), 0, 0), 0);
    ::chmod(c.path.c_str(), before.st_mode & 07777);
  }
}

TEST_F(AdministratorRequestTest, RefusesARelativeExecutablePath) {
  static const std::vector<std::uint8_t> archive{1};
  auto result = run_administrator_install({"Orvel.app/Contents/MacOS/orvel", archive, "", "0.2.0"});
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "Failed to move the new app into place: the running executable has no absolute path");
}

TEST(AdministratorInstallMode, TakesExactlyThreeArgumentsAndNoBundlePath) {
  EmbeddedConfig config;
  // There is no skip for ordinary users here, so the arguments must be counted before the user is
  // checked.
  auto result = administrator_install({"/tmp/a", "/tmp/s", "0.2.0", "/etc"},
                                      "/opt/Orvel.app/Contents/MacOS/orvel", config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "usage: --install-update <archive> <signature> <version>");
}

TEST(AdministratorInstallMode, InstallsOnlyTheBundleItRunsFrom) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install mode runs only as root";
  EmbeddedConfig config;
  // The test creates neither /tmp/a nor /tmp/s, so the bundle has to be looked for before a
  // missing file is reported.
  auto result = administrator_install({"/tmp/a", "/tmp/s", "0.2.0"}, "/usr/bin/orvel", config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "Orvel is not running from an application bundle, so it cannot replace itself");
}

TEST(AdministratorInstall, RollBackCommandRunsTheKeptExecutableInTheInstallMode) {
  EXPECT_EQ(administrator_roll_back_command(
                "/opt/orvel-update-previous.Orvel.app/Orvel.app/Contents/MacOS/orvel"),
            (std::vector<std::string>{
                "/usr/bin/pkexec", "--disable-internal-agent",
                "/opt/orvel-update-previous.Orvel.app/Orvel.app/Contents/MacOS/orvel",
                "--install-update", "--roll-back"}));
}

TEST(AdministratorInstallMode, RollsBackOnlyFromAKeptRelease) {
  if (::geteuid() != 0) GTEST_SKIP() << "the install mode runs only as root";
  EmbeddedConfig config;
  // The argument alone is not enough: this path lacks the orvel-update-previous folder that the
  // command in the test above has around its bundle.
  auto result =
      administrator_install({"--roll-back"}, "/opt/Orvel.app/Contents/MacOS/orvel", config);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the roll-back runs only from a kept previous release");
}

// Root reads the files a user names: never anything but a regular file, never blocking on one,
// and no message quotes what a file holds. The bundle is a folder of root's with nothing to
// install over; every case fails before that.
class AdministratorInstallModeFiles : public AdministratorRequestTest {
 protected:
  void SetUp() override {
    // The skip returns from this function, so the base fixture builds nothing either.
    if (::geteuid() != 0) GTEST_SKIP() << "the install mode runs only as root";
    AdministratorRequestTest::SetUp();
    // Sets MacOS, Contents and Orvel.app to 0755 whatever the umask, so that no folder of the
    // bundle causes a refusal of its own.
    for (fs::path dir = exe_.parent_path(); dir != root_; dir = dir.parent_path()) {
      ::chmod(dir.c_str(), 0755);
    }
    files_ = root_ / "files";
    fs::create_directory(files_);
    std::ofstream(files_ / "regular") << "archive bytes";
    // Nobody writes to this fifo, so a plain blocking open for reading would hang the test.
    ASSERT_EQ(::mkfifo((files_ / "fifo").c_str(), 0644), 0);
    // The link's target is a good file, so a refusal can only come from looking at the link
    // itself.
    fs::create_symlink(files_ / "regular", files_ / "link");
    fs::create_directory(files_ / "folder");
  }

  Result<RootInstallation> install(const fs::path& archive, const fs::path& signature) {
    EmbeddedConfig config;
    return administrator_install({archive.string(), signature.string(), "0.2.0"}, exe_, config);
  }

  fs::path files_;
};

TEST_F(AdministratorInstallModeFiles, RefusesAnythingButARegularFileWithoutBlocking) {
  for (const char* name : {"fifo", "link", "folder"}) {
    for (bool as_archive : {true, false}) {
      const fs::path odd = files_ / name;
      const fs::path regular = files_ / "regular";
      // The other argument is a regular file, so the message must name the odd one in either
      // position.
      auto result = as_archive ? install(odd, regular) : install(regular, odd);
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(result.error().message, odd.string() + ": not a regular file") << name;
    }
  }
}

TEST_F(AdministratorInstallModeFiles, NoMessageQuotesTheSignatureFile) {
  // Not Base64; Base64 of bytes that are not text; Base64 of text that is no signature.
  for (const char* content : {"SECRET-line-of-a-root-file", "/////w==", "U0VFWqBPDQMchIV="}) {
    std::ofstream(files_ / "signature", std::ios::trunc) << content;
    auto result = install(files_ / "regular", files_ / "signature");
    ASSERT_FALSE(result.has_value()) << content;
    EXPECT_EQ(result.error().message.find("SECRET"), std::string::npos) << result.error().message;
    // The last two contents do not hold the marker word as written, so the search above would miss
    // a message that repeats them raw.
    EXPECT_EQ(result.error().message.find(content), std::string::npos) << result.error().message;
  }
}

TEST_F(AdministratorInstallModeFiles, RefusesABundleBelowAFolderOthersCanChange) {
  ::chmod(root_.c_str(), 0777);
  // The bundle's own folders are still 0755, so the refusal has to come from checking the folders
  // above it.
  auto result = install(files_ / "regular", files_ / "regular");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, root_.string() + " can be changed by other users than root");
}

}  // namespace
}  // namespace orvel
