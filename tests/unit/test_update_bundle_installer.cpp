#include "update/bundle_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace orvel {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// What a tree holds: relative path -> kind, mode and content (or link target).
using Snapshot = std::map<std::string, std::string>;

Snapshot snapshot(const fs::path& root) {
  Snapshot result;
  if (!fs::exists(fs::symlink_status(root))) return result;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& path = it->path();
    std::string rel = path.lexically_relative(root).string();
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0);
    std::ostringstream value;
    value << std::oct << (st.st_mode & 07777) << ' ';
    if (S_ISLNK(st.st_mode)) {
      value << "link " << fs::read_symlink(path).string();
    } else if (S_ISDIR(st.st_mode)) {
      value << "dir";
    } else {
      std::ifstream in(path, std::ios::binary);
      value << "file " << in.rdbuf();
    }
    result[rel] = value.str();
  }
  return result;
}

mode_t mode_of(const fs::path& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

void write_file(const fs::path& path, const std::string& content, mode_t mode = 0644) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
  ::chmod(path.c_str(), mode);
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds a bundle shaped like a release: executable, resources in a subfolder, a link inside.
// `payload` bytes of varied data per resource make the archive big enough to interrupt.
void make_bundle(const fs::path& bundle, const std::string& variant, int resources = 3,
                 std::size_t payload = 16) {
  write_file(bundle / "Contents/MacOS/orvel", "#!/bin/sh\necho " + variant + "\n", 0755);
  write_file(bundle / "Contents/Info", "identifier=org.ostrelia.orvel\nversion=" + variant + "\n");
  std::uint32_t seed = static_cast<std::uint32_t>(std::hash<std::string>{}(variant));
  for (int i = 0; i < resources; ++i) {
    std::string data = variant + "-" + std::to_string(i) + "\n";
    while (data.size() < payload) {
      seed = seed * 1664525u + 1013904223u;
      data.push_back(static_cast<char>(seed >> 24));
    }
    write_file(bundle / "Contents/Resources" / ("r" + std::to_string(i) + ".dat"), data);
  }
  fs::create_symlink("r0.dat", bundle / "Contents/Resources/current");
  fs::create_directories(bundle / "Contents/Empty");
}

int run(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A release archive made by tar from a bundle on disk.
std::vector<std::uint8_t> tar_archive(const fs::path& bundle, const fs::path& out) {
  EXPECT_EQ(run({"tar", "-C", bundle.parent_path().string(), "-czf", out.string(),
                 bundle.filename().string()}),
            0);
  return read_bytes(out);
}

// Hand-made archives for entries that tar would not write from a real tree.
struct Entry {
  std::string path;
  // 'f' file, 'x' executable file, 'd' directory, 'l' symbolic link, 'h' hard link,
  // 'c' character device
  char kind;
  std::string data = {};  // content, or link target
};

la_ssize_t append_to_vector(archive*, void* client, const void* buffer, size_t size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(client);
  auto* bytes = static_cast<const std::uint8_t*>(buffer);
  out->insert(out->end(), bytes, bytes + size);
  return static_cast<la_ssize_t>(size);
}

// `compress` false gives the bare tar, without padding after its end-of-archive blocks.
std::vector<std::uint8_t> crafted_archive(const std::vector<Entry>& entries, bool compress = true) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  if (compress) archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  if (!compress) archive_write_set_bytes_in_last_block(a, 1);
  archive_write_open(a, &out, nullptr, append_to_vector, nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, e.kind == 'd' || e.kind == 'x' ? 0755 : 0644);
    switch (e.kind) {
      case 'f':
      case 'x':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case 'd':
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case 'l':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.data.c_str());
        break;
      case 'c':
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, makedev(1, 3));
        break;
    }
    archive_write_header(a, entry);
    if (e.kind == 'f' || e.kind == 'x') archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// A sound gzip stream around any bytes.
std::vector<std::uint8_t> gzipped(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_raw(a);
  archive_write_open(a, &out, nullptr, append_to_vector, nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(bytes.size()));
  archive_write_header(a, entry);
  archive_write_data(a, bytes.data(), bytes.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

std::vector<std::string> list_dir(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each test gets its own root with an installed old bundle, a new bundle to pack, and its own
// TMPDIR on the same device so that leftovers of the installer can be seen.
class BundleInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "orvel-installer-test.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    saved_tmpdir_ = getenv_or_null("TMPDIR");
    saved_home_ = getenv_or_null("HOME");
    tmp_ = root_ / "tmp";
    fs::create_directories(tmp_);
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    bundle_ = root_ / "apps/Orvel.app";
    make_bundle(bundle_, "old");
    old_ = snapshot(bundle_);
    make_bundle(root_ / "src/Orvel.app", "new", 4);
    // The top directory of a release may have any mode; the installed bundle gets 0755.
    ::chmod((root_ / "src/Orvel.app").c_str(), 0700);
    new_ = snapshot(root_ / "src/Orvel.app");
    archive_ = tar_archive(root_ / "src/Orvel.app", root_ / "new.tar.gz");
  }

  void TearDown() override {
    restore_env("TMPDIR", saved_tmpdir_);
    restore_env("HOME", saved_home_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  static std::optional<std::string> getenv_or_null(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
  }
  static void restore_env(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }

  // The old bundle is in place exactly as it was, and the installer left nothing behind.
  void expect_untouched() {
    EXPECT_EQ(snapshot(bundle_), old_);
    EXPECT_THAT(list_dir(tmp_), ::testing::IsEmpty());
    EXPECT_EQ(list_dir(bundle_.parent_path()),
              std::vector<std::string>{bundle_.filename().string()});
  }

  void expect_new_installed() {
    EXPECT_EQ(snapshot(bundle_), new_);
    EXPECT_EQ(mode_of(bundle_), 0755u);
    EXPECT_THAT(list_dir(tmp_), ::testing::IsEmpty());
    EXPECT_EQ(list_dir(bundle_.parent_path()),
              std::vector<std::string>{bundle_.filename().string()});
  }

  fs::path root_, tmp_, bundle_;
  Snapshot old_, new_;
  std::vector<std::uint8_t> archive_;
  std::optional<std::string> saved_tmpdir_, saved_home_;
};

TEST_F(BundleInstallerTest, ReplacesTheBundleWithTheArchivedOne) {
  std::vector<InstallStep> steps;
  InstallerOptions options;
  options.on_step = [&](InstallStep step) {
    if (step != InstallStep::kEntryUnpacked) steps.push_back(step);
  };
  ASSERT_TRUE(install_update_bundle(archive_, bundle_, options).has_value());
  expect_new_installed();
  EXPECT_EQ(mode_of(bundle_ / "Contents/MacOS/orvel"), 0755u);
  // The atomic swap worked here, so the fallback never emptied the bundle path.
  EXPECT_EQ(steps, (std::vector<InstallStep>{InstallStep::kStarted, InstallStep::kTempDirsCreated,
                                             InstallStep::kUnpacked, InstallStep::kExchanged,
                                             InstallStep::kFinished}));
}

TEST_F(BundleInstallerTest, InstallsUnderTheInstalledNameWhateverTheArchiveCallsTheBundle) {
  fs::rename(root_ / "src/Orvel.app", root_ / "src/Something Else.app");
  auto archive = tar_archive(root_ / "src/Something Else.app", root_ / "other.tar.gz");
  ASSERT_TRUE(install_update_bundle(archive, bundle_).has_value());
  expect_new_installed();
}

TEST_F(BundleInstallerTest, AcceptsABundlePathWithATrailingSlash) {
  ASSERT_TRUE(install_update_bundle(archive_, bundle_.string() + "/").has_value());
  expect_new_installed();
}

TEST_F(BundleInstallerTest, FailsWithTheSystemsTextWhenTheBundleIsMissing) {
  auto result = install_update_bundle(archive_, root_ / "apps/Missing.app");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "No such file or directory");
  expect_untouched();
}

TEST_F(BundleInstallerTest, WorksInTheBundlesFolderWhenTheTempDirIsOnAnotherDevice) {
  // /dev/shm is a tmpfs, so TMPDIR (on the disk) is on another device than this bundle.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm here";
  fs::path dir = fs::path("/dev/shm") / ("orvel-test-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  make_bundle(dir / "Orvel.app", "old");
  std::vector<std::string> seen_in_parent;
  InstallerOptions options;
  options.on_step = [&](InstallStep step) {
    if (step == InstallStep::kTempDirsCreated) seen_in_parent = list_dir(dir);
  };
  auto result = install_update_bundle(archive_, dir / "Orvel.app", options);
  Snapshot installed = snapshot(dir / "Orvel.app");
  std::vector<std::string> after = list_dir(dir);
  fs::remove_all(dir);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ(installed, new_);
  EXPECT_EQ(seen_in_parent.size(), 3u);  // the bundle and the two working directories
  EXPECT_EQ(after, std::vector<std::string>{"Orvel.app"});
}

// Archives that must not install: the old bundle stays exactly as it was, nothing is written
// anywhere else, and the installer's directories are gone.
struct BadArchive {
  std::string name;
  std::vector<Entry> entries;
  std::string error;  // expected start of the error text
};

std::vector<BadArchive> bad_archives() {
  const Entry top{"Orvel.app/", 'd'};
  const Entry exe{"Orvel.app/Contents/MacOS/orvel", 'x', "new"};
  const std::string not_a_bundle = "the update archive does not hold an Orvel bundle";
  return {
      // What "tar -C Orvel.app ." makes: the bundle's contents one level too high.
      {"ContentsAtTheTop",
       {{"./", 'd'},
        {"./Contents/", 'd'},
        {"./Contents/MacOS/", 'd'},
        {"./Contents/MacOS/orvel", 'x', "new"}},
       not_a_bundle},
      {"NoExecutable", {top, {"Orvel.app/Contents/Info", 'f', "x"}}, not_a_bundle},
      {"ExecutableUnderAnotherName",
       {top, {"Orvel.app/Contents/MacOS/other", 'x', "x"}},
       not_a_bundle},
      {"ExecutableWithoutRunBit",
       {top, {"Orvel.app/Contents/MacOS/orvel", 'f', "x"}},
       not_a_bundle},
      {"ExecutableIsADirectory", {top, {"Orvel.app/Contents/MacOS/orvel/", 'd'}}, not_a_bundle},
      {"ExecutableIsALink",
       {top,
        {"Orvel.app/Contents/MacOS/real", 'x', "x"},
        {"Orvel.app/Contents/MacOS/orvel", 'l', "real"}},
       not_a_bundle},
      // The link is harmless where the archive puts it, two levels down; its hard link at the
      // top is the same link one level up, where it climbs out of the bundle.
      {"HardlinkToSymlinkThatEscapesAtItsNewDepth",
       {top,
        exe,
        {"Orvel.app/a/b/up", 'l', "../../Contents"},
        {"Orvel.app/up", 'h', "Orvel.app/a/b/up"}},
       "the update archive contains a link that leads outside the app: Orvel.app/up -> "
       "../../Contents"},
      {"AbsolutePath",
       {top, exe, {"/tmp/orvel-pwned", 'f', "x"}},
       "the update archive contains an absolute path: /tmp/orvel-pwned"},
      {"DotDot",
       {top, exe, {"Orvel.app/../../pwned", 'f', "x"}},
       "the update archive contains a path that leads upwards: Orvel.app/../../pwned"},
      {"DotDotFirst",
       {{"../pwned", 'f', "x"}, exe},
       "the update archive contains a path that leads upwards: ../pwned"},
      {"SymlinkOutThenFileThroughIt",
       {top, exe, {"Orvel.app/out", 'l', "../../.."}, {"Orvel.app/out/pwned", 'f', "x"}},
       "the update archive contains a link that leads outside the app: Orvel.app/out -> ../../.."},
      {"AbsoluteSymlink",
       {top, exe, {"Orvel.app/etc", 'l', "/etc"}},
       "the update archive contains a link that leads outside the app: Orvel.app/etc -> /etc"},
      // Each link alone stays inside by its text; together they lead to staging's parent.
      {"SymlinkChainLeadsOut",
       {top, exe, {"Orvel.app/self", 'l', "."}, {"Orvel.app/up", 'l', "self/.."}},
       "the update archive contains a link that leads outside the app: Orvel.app/up -> self/.."},
      // The writer must refuse to write through such a link even before the links are checked.
      {"FileThroughSymlinkChain",
       {top,
        exe,
        {"Orvel.app/self", 'l', "."},
        {"Orvel.app/up", 'l', "self/.."},
        {"Orvel.app/up/pwned", 'f', "x"}},
       "Cannot extract through symlink "},
      {"HardlinkOut",
       {top, exe, {"Orvel.app/passwd", 'h', "/etc/passwd"}},
       "the update archive contains an absolute path: /etc/passwd"},
      {"HardlinkUp",
       {top, exe, {"Orvel.app/x", 'h', "Orvel.app/../../y"}},
       "the update archive contains a path that leads upwards: Orvel.app/../../y"},
      {"HardlinkIntoAnotherTop",
       {top, exe, {"Orvel.app/x", 'h', "Other.app/y"}},
       "the update archive contains a link that leads outside the app: Orvel.app/x -> Other.app/y"},
      {"HardlinkThroughSymlink",
       {top,
        exe,
        {"Orvel.app/self", 'l', "."},
        {"Orvel.app/x", 'h', "Orvel.app/self/Contents/MacOS/orvel"}},
       "the update archive contains a link that leads outside the app: Orvel.app/x -> "},
      {"DeviceNode",
       {top, exe, {"Orvel.app/null", 'c'}},
       "the update archive contains an entry that is not a file, directory or link: "
       "Orvel.app/null"},
      {"TwoTopDirectories",
       {top, exe, {"Other.app/Contents/x", 'f', "x"}},
       "the update archive holds more than one top-level directory: Orvel.app and Other.app"},
      {"NothingInTheBundle", {top, {"Orvel.app/.", 'd'}}, "the update archive holds no app"},
  };
}

void PrintTo(const BadArchive& bad, std::ostream* out) { *out << bad.name; }

class BadArchiveTest : public BundleInstallerTest,
                       public ::testing::WithParamInterface<BadArchive> {};

TEST_P(BadArchiveTest, IsRefusedAndInstallsNothing) {
  const BadArchive& bad = GetParam();
  auto result = install_update_bundle(crafted_archive(bad.entries), bundle_);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, StartsWith(bad.error));
  EXPECT_FALSE(result.error().message.empty());
  expect_untouched();
  EXPECT_FALSE(fs::exists(root_ / "pwned"));
  EXPECT_FALSE(fs::exists(tmp_ / "pwned"));
  EXPECT_FALSE(fs::exists("/tmp/orvel-pwned"));
}

INSTANTIATE_TEST_SUITE_P(All, BadArchiveTest, ::testing::ValuesIn(bad_archives()),
                         [](const auto& test_info) { return test_info.param.name; });

TEST_F(BundleInstallerTest, CorruptArchivesFailWithTheReadersTextAndInstallNothing) {
  std::vector<std::uint8_t> truncated(archive_.begin(), archive_.begin() + archive_.size() / 2);
  // A sound gzip stream whose tar ends in the middle of its last file: the reader fails only
  // after every entry before it has been unpacked and the last one partly written.
  const std::size_t last_size = 4096;
  std::vector<std::uint8_t> tar =
      crafted_archive({{"Orvel.app", 'd'},
                       {"Orvel.app/Contents", 'd'},
                       {"Orvel.app/Contents/MacOS/orvel", 'x', "new"},
                       {"Orvel.app/Contents/Info", 'f', "version=new"},
                       {"Orvel.app/Contents/Resources/last.dat", 'f', std::string(last_size, 'z')}},
                      /*compress=*/false);
  // The tar ends with the last file's data and two zero blocks; keep half of that data.
  ASSERT_GT(tar.size(), 1024 + last_size);
  std::vector<std::uint8_t> whole = gzipped(tar);
  tar.resize(tar.size() - 1024 - last_size / 2);
  std::vector<std::uint8_t> cut_short = gzipped(tar);
  std::vector<std::uint8_t> garbage(4096, 0x5a);
  for (const auto& bytes : {truncated, cut_short, garbage, std::vector<std::uint8_t>{}}) {
    auto result = install_update_bundle(bytes, bundle_);
    ASSERT_FALSE(result.has_value());
    EXPECT_FALSE(result.error().message.empty());
    expect_untouched();
  }
  // The same archive uncut installs: the cut alone made it fail.
  ASSERT_TRUE(install_update_bundle(whole, bundle_).has_value());
  EXPECT_EQ(mode_of(bundle_ / "Contents/Resources/last.dat"), 0644u);
  EXPECT_EQ(fs::file_size(bundle_ / "Contents/Resources/last.dat"), last_size);
}

// The fallback is reached by making the swap fail as on a file system that cannot swap.
TEST_F(BundleInstallerTest, FallsBackToThreeMovesWhenTheSwapIsNotSupported) {
  for (int err : {EINVAL, EXDEV, ENOSYS}) {
    std::vector<InstallStep> steps;
    InstallerOptions options;
    options.exchange = [err](const fs::path&, const fs::path&) { return err; };
    options.on_step = [&](InstallStep step) { steps.push_back(step); };
    ASSERT_TRUE(install_update_bundle(archive_, bundle_, options).has_value());
    expect_new_installed();
    EXPECT_THAT(steps, ::testing::Contains(InstallStep::kOldBundleMovedAway));
    fs::remove_all(bundle_);
    make_bundle(bundle_, "old");
  }
}

// Faults injected into the swap and the moves of its fallback: each install fails with the
// fault's own text and leaves the old bundle exactly as it was.
struct MoveFault {
  std::string name;
  int exchange_error;  // what the swap returns
  // The fallback's move, given the bundle path; empty: the installer's own.
  std::function<int(const fs::path& bundle, const fs::path& from, const fs::path& to)> move;
  std::string message;
};

std::vector<MoveFault> move_faults() {
  return {
      // The old bundle is moved away but the new one cannot be moved in: the old one goes back.
      {"MovesTheOldBundleBackWhenTheNewOneCannotBeMovedIn", EINVAL,
       [](const fs::path& bundle, const fs::path& from, const fs::path& to) {
         if (to == bundle && from.filename() != "current_app") return EIO;
         return move_path(from, to);
       },
       "Input/output error"},
      {"FirstFallbackMoveFailingLeavesTheBundleInPlace", EINVAL,
       [](const fs::path&, const fs::path&, const fs::path&) { return EROFS; },
       "Read-only file system"},
      // Missing permission, and no administrator route to hand over to.
      {"WithoutAnAdministratorRouteMissingPermissionFails", EACCES, nullptr,
       "Failed to move the new app into place"},
  };
}

void PrintTo(const MoveFault& fault, std::ostream* out) { *out << fault.name; }

class MoveFaultTest : public BundleInstallerTest,
                      public ::testing::WithParamInterface<MoveFault> {};

TEST_P(MoveFaultTest, FailsWithItsTextAndLeavesTheOldBundle) {
  const MoveFault& fault = GetParam();
  InstallerOptions options;
  const int exchange_error = fault.exchange_error;
  options.exchange = [exchange_error](const fs::path&, const fs::path&) { return exchange_error; };
  if (fault.move) {
    options.move = [this, &fault](const fs::path& from, const fs::path& to) {
      return fault.move(bundle_, from, to);
    };
  }
  auto result = install_update_bundle(archive_, bundle_, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, fault.message);
  expect_untouched();
}

INSTANTIATE_TEST_SUITE_P(All, MoveFaultTest, ::testing::ValuesIn(move_faults()),
                         [](const auto& test_info) { return test_info.param.name; });

// When neither the new bundle nor the old one can be moved to the bundle path, the old one is
// rescued under a name that says what it is.
class RescueTest : public BundleInstallerTest {
 protected:
  InstallerOptions failing_moves_to(std::vector<fs::path> refused) {
    InstallerOptions options;
    options.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    options.move = [this, refused](const fs::path& from, const fs::path& to) {
      if (from == bundle_) return move_path(from, to);  // moving the old bundle away works
      for (const fs::path& path : refused) {
        if (to == path) return EIO;
      }
      return move_path(from, to);
    };
    return options;
  }
  fs::path rescued_name() const { return "Orvel (previous version).app"; }
  std::string rescue_text(const fs::path& where) const {
    return "failed to install the update and to restore the previous app, which was left at " +
           where.string();
  }
};

TEST_F(RescueTest, PutsTheOldBundleBesideTheBundlePath) {
  auto result = install_update_bundle(archive_, bundle_, failing_moves_to({bundle_}));
  ASSERT_FALSE(result.has_value());
  fs::path rescued = bundle_.parent_path() / rescued_name();
  EXPECT_EQ(result.error().message, rescue_text(rescued));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle_)));
  EXPECT_EQ(snapshot(rescued), old_);
  EXPECT_THAT(list_dir(tmp_), ::testing::IsEmpty());
}

TEST_F(RescueTest, UsesTheHomeDirectoryWhenTheNameIsTaken) {
  fs::path home = root_ / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  fs::create_directories(bundle_.parent_path() / rescued_name());
  auto result = install_update_bundle(archive_, bundle_, failing_moves_to({bundle_}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, rescue_text(home / rescued_name()));
  EXPECT_EQ(snapshot(home / rescued_name()), old_);
  EXPECT_THAT(list_dir(bundle_.parent_path() / rescued_name()), ::testing::IsEmpty());
  EXPECT_THAT(list_dir(tmp_), ::testing::IsEmpty());
}

TEST_F(RescueTest, LeavesTheOldBundleInTheBackupWhenEverythingFails) {
  fs::path home = root_ / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);
  auto result = install_update_bundle(
      archive_, bundle_,
      failing_moves_to({bundle_, bundle_.parent_path() / rescued_name(), home / rescued_name()}));
  ASSERT_FALSE(result.has_value());
  std::vector<std::string> left = list_dir(tmp_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_THAT(left[0], StartsWith("orvel-update-backup."));
  fs::path where = tmp_ / left[0] / "current_app";
  // The line says where the old bundle is and that it stays there.
  EXPECT_EQ(result.error().message, rescue_text(where) + "; it will be kept there");
  EXPECT_EQ(snapshot(where), old_);
}

// Missing permission leads to the administrator route, where root installs the release on its
// own (administrator_install.h; tests/integration/test_bundle_installer.py runs it for real).
// Nothing this process unpacked may still exist when it is asked.
TEST_F(BundleInstallerTest, MissingPermissionHandsOverToTheAdministratorRouteWithNothingLeft) {
  for (int err : {EACCES, EPERM}) {
    int calls = 0;
    std::vector<std::string> left_when_asked;
    std::vector<InstallStep> steps;
    InstallerOptions options;
    options.exchange = [err](const fs::path&, const fs::path&) { return err; };
    options.on_step = [&](InstallStep step) {
      if (step != InstallStep::kEntryUnpacked) steps.push_back(step);
    };
    options.install_as_administrator = [&]() -> Result<void> {
      ++calls;
      left_when_asked = list_dir(tmp_);
      return {};
    };
    auto result = install_update_bundle(archive_, bundle_, options);
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(calls, 1);
    EXPECT_THAT(left_when_asked, ::testing::IsEmpty());
    EXPECT_TRUE(result->previous_bundle.empty());
    EXPECT_EQ(steps.back(), InstallStep::kFinished);
    expect_untouched();  // the stand-in did nothing, so the old bundle is still there
  }
}

TEST_F(BundleInstallerTest, FallbackMoveWithoutPermissionAlsoHandsOver) {
  InstallerOptions options;
  options.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
  options.move = [](const fs::path&, const fs::path&) { return EACCES; };
  int calls = 0;
  options.install_as_administrator = [&]() -> Result<void> {
    ++calls;
    return fail("Failed to move the new app into place: Request dismissed");
  };
  auto result = install_update_bundle(archive_, bundle_, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Failed to move the new app into place: Request dismissed");
  EXPECT_EQ(calls, 1);
  expect_untouched();
}

TEST_F(BundleInstallerTest, NothingInTheNewBundleIsWritableByGroupOrOthers) {
  // A release whose files and folders are open to everyone.
  make_bundle(root_ / "open/Orvel.app", "open");
  for (auto it = fs::recursive_directory_iterator(root_ / "open/Orvel.app");
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) ::chmod(it->path().c_str(), it->is_directory() ? 0777 : 0666);
  }
  ::chmod((root_ / "open/Orvel.app").c_str(), 0777);
  ::chmod((root_ / "open/Orvel.app/Contents/MacOS/orvel").c_str(), 0777);
  auto archive = tar_archive(root_ / "open/Orvel.app", root_ / "open.tar.gz");
  ASSERT_TRUE(install_update_bundle(archive, bundle_).has_value());
  for (auto it = fs::recursive_directory_iterator(bundle_);
       it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_symlink()) {
      EXPECT_EQ(mode_of(it->path()) & 022, 0u) << it->path();
    }
  }
  // The bundle keeps the old bundle's mode; inside, only the write bits of others go.
  EXPECT_EQ(mode_of(bundle_), 0755u);
  EXPECT_EQ(mode_of(bundle_ / "Contents/MacOS/orvel"), 0755u);
  EXPECT_EQ(mode_of(bundle_ / "Contents/Info"), 0644u);
  EXPECT_EQ(mode_of(bundle_ / "Contents/Resources"), 0755u);
}

TEST_F(BundleInstallerTest, RefusesABundleWithoutTheRunningExecutablesName) {
  InstallerOptions options;
  options.executable_name = "orvel-local";
  auto result = install_update_bundle(archive_, bundle_, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "the update archive does not hold an Orvel bundle");
  expect_untouched();
}

// The previous bundle is kept for a release that cannot start, by either route of the swap.
TEST_F(BundleInstallerTest, KeptPreviousBundleIsRolledBackOrDiscarded) {
  for (bool swap : {true, false}) {
    for (bool roll_back : {true, false}) {
      SCOPED_TRACE(std::string(swap ? "swap" : "moves") + (roll_back ? ", rolled back" : ", kept"));
      InstallerOptions options;
      options.keep_previous = true;
      if (!swap) options.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
      auto installed = install_update_bundle(archive_, bundle_, options);
      ASSERT_TRUE(installed.has_value()) << installed.error().message;
      EXPECT_EQ(snapshot(bundle_), new_);
      EXPECT_EQ(snapshot(installed->previous_bundle), old_);
      EXPECT_EQ(list_dir(tmp_).size(), 1u);
      if (roll_back) {
        ASSERT_TRUE(roll_back_update(bundle_, *installed).has_value());
        EXPECT_EQ(snapshot(bundle_), old_);
      } else {
        discard_previous(*installed);
        EXPECT_EQ(snapshot(bundle_), new_);
      }
      EXPECT_THAT(list_dir(tmp_), ::testing::IsEmpty());
      EXPECT_EQ(list_dir(bundle_.parent_path()), std::vector<std::string>{"Orvel.app"});
      fs::remove_all(bundle_);
      make_bundle(bundle_, "old");
    }
  }
}

TEST_F(BundleInstallerTest, RemovesOnlyStaleUpdateDirectoriesOfThisUser) {
  auto make_dir = [&](const std::string& name, std::chrono::hours age) {
    fs::create_directories(tmp_ / name / "Contents");
    write_file(tmp_ / name / "Contents/file", "x");
    const auto when = std::chrono::system_clock::now() - age;
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::utimensat(AT_FDCWD, (tmp_ / name).c_str(), times, 0);
  };
  make_dir("orvel-update-staging.old111", std::chrono::hours(25));
  make_dir("orvel-update-backup.old222", std::chrono::hours(48));
  make_dir("orvel-update-staging.new333", std::chrono::hours(23));
  make_dir("other-old-dir", std::chrono::hours(48));
  make_dir("orvel-update-foreign.old444", std::chrono::hours(48));
  ASSERT_EQ(::chown((tmp_ / "orvel-update-foreign.old444").c_str(), 65534, 65534), 0);
  // A link of that name to an old directory elsewhere is not followed.
  make_dir("target-of-link", std::chrono::hours(48));
  fs::create_directory_symlink(tmp_ / "target-of-link", tmp_ / "orvel-update-link.old555");
  const auto now = std::chrono::system_clock::now() - std::chrono::hours(72);
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(now);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ::utimensat(AT_FDCWD, (tmp_ / "orvel-update-link.old555").c_str(), times, AT_SYMLINK_NOFOLLOW);

  auto removed =
      remove_stale_update_dirs(tmp_, std::chrono::hours(24), bundle_ / "Contents/MacOS/orvel");
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<fs::path>{tmp_ / "orvel-update-backup.old222",
                                            tmp_ / "orvel-update-staging.old111"}));
  EXPECT_EQ(list_dir(tmp_), (std::vector<std::string>{
                                "orvel-update-foreign.old444", "orvel-update-link.old555",
                                "orvel-update-staging.new333", "other-old-dir", "target-of-link"}));
  EXPECT_TRUE(fs::exists(tmp_ / "target-of-link/Contents/file"));
  fs::remove_all(tmp_);
  fs::create_directories(tmp_);
}

// Gives a folder the given age; only the folder's own time counts, not that of its contents.
void set_age(const fs::path& path, std::chrono::hours age) {
  const auto when = std::chrono::system_clock::now() - age;
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::chrono::system_clock::to_time_t(when);
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// The clean-up of stale working folders, run on folders the installer itself left behind. Each
// folder is moved from the installer's TMPDIR into scan_, where the clean-up looks.
class StaleFolderTest : public BundleInstallerTest {
 protected:
  void SetUp() override {
    BundleInstallerTest::SetUp();
    scan_ = root_ / "scan";
    fs::create_directories(scan_);
  }

  // Installs archive_ over `bundle` in a child process that is killed when it reaches `at`.
  void install_killed_at(const fs::path& bundle, InstallStep at) {
    pid_t pid = ::fork();
    if (pid == 0) {
      InstallerOptions options;
      options.exchange = [](const fs::path&, const fs::path&) { return EXDEV; };
      options.on_step = [at](InstallStep step) {
        if (step == at) ::raise(SIGKILL);
      };
      ::_exit(install_update_bundle(archive_, bundle, options).has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the installation was not killed";
  }

  // Moves the backup folder the installer left in tmp_ to scan_/name; everything else it left
  // goes.
  void take_backup(const std::string& name) {
    std::optional<fs::path> backup;
    for (const std::string& left : list_dir(tmp_)) {
      if (left.starts_with("orvel-update-backup.")) {
        backup = tmp_ / left;
      } else {
        fs::remove_all(tmp_ / left);
      }
    }
    ASSERT_TRUE(backup.has_value()) << "the installer left no backup";
    fs::rename(*backup, scan_ / name);
  }

  fs::path scan_;
};

struct StaleFolder {
  std::string name;  // a folder of that name in scan_
  std::chrono::hours age;
  bool kept;
};

TEST_F(StaleFolderTest, KeepsEveryOnlyCopyAndTheRunningFolderAndRemovesTheRest) {
  const fs::path home = root_ / "home";
  fs::create_directories(home);
  ::setenv("HOME", home.c_str(), 1);

  // The rescue fails too: the old bundle stays in the backup, as the user is told.
  {
    InstallerOptions options;
    options.exchange = [](const fs::path&, const fs::path&) { return EINVAL; };
    const std::vector<fs::path> refused{bundle_,
                                        bundle_.parent_path() / "Orvel (previous version).app",
                                        home / "Orvel (previous version).app"};
    options.move = [this, refused](const fs::path& from, const fs::path& to) {
      if (from == bundle_) return move_path(from, to);
      for (const fs::path& path : refused) {
        if (to == path) return EIO;
      }
      return move_path(from, to);
    };
    auto result = install_update_bundle(archive_, bundle_, options);
    ASSERT_FALSE(result.has_value());
    take_backup("orvel-update-backup.rescue");
  }
  // An installation killed between the fallback's two moves: the bundle path is empty.
  const fs::path gap_bundle = root_ / "apps/Gap.app";
  make_bundle(gap_bundle, "old");
  install_killed_at(gap_bundle, InstallStep::kOldBundleMovedAway);
  ASSERT_FALSE(fs::exists(fs::symlink_status(gap_bundle)));
  take_backup("orvel-update-backup.gap");
  // The same killed after the second move: the new bundle is in place, the backup is a copy.
  const fs::path done_bundle = root_ / "apps/Done.app";
  make_bundle(done_bundle, "old");
  install_killed_at(done_bundle, InstallStep::kExchanged);
  ASSERT_EQ(snapshot(done_bundle), new_);
  take_backup("orvel-update-backup.done");
  // A backup of a release that wrote no record: an old bundle, and no telling where from.
  make_bundle(scan_ / "orvel-update-backup.unrecorded/current_app", "old");
  // An installation killed while unpacking, and an empty backup.
  make_bundle(scan_ / "orvel-update-staging.killed", "half");
  fs::create_directories(scan_ / "orvel-update-backup.empty");
  // The folder the program runs from, whatever it is called.
  make_bundle(scan_ / "orvel-update-staging.running", "running");
  // Young folders, even without anything worth keeping in them.
  make_bundle(scan_ / "orvel-update-staging.young", "young");
  fs::create_directories(scan_ / "orvel-update-backup.young");
  // Another user's folder.
  make_bundle(scan_ / "orvel-update-staging.foreign", "foreign");
  ASSERT_EQ(::chown((scan_ / "orvel-update-staging.foreign").c_str(), 65534, 65534), 0);

  const std::vector<StaleFolder> folders{
      {"orvel-update-backup.rescue", std::chrono::hours(72), true},
      {"orvel-update-backup.gap", std::chrono::hours(72), true},
      {"orvel-update-backup.done", std::chrono::hours(72), false},
      {"orvel-update-backup.unrecorded", std::chrono::hours(72), true},
      {"orvel-update-staging.killed", std::chrono::hours(25), false},
      {"orvel-update-backup.empty", std::chrono::hours(48), false},
      {"orvel-update-staging.running", std::chrono::hours(72), true},
      {"orvel-update-staging.young", std::chrono::hours(23), true},
      {"orvel-update-backup.young", std::chrono::hours(1), true},
      {"orvel-update-staging.foreign", std::chrono::hours(72), true},
  };
  std::map<std::string, Snapshot> before;
  std::vector<fs::path> expected_removed;
  for (const StaleFolder& folder : folders) {
    before[folder.name] = snapshot(scan_ / folder.name);
    set_age(scan_ / folder.name, folder.age);
    if (!folder.kept) expected_removed.push_back(scan_ / folder.name);
  }
  ASSERT_EQ(list_dir(scan_).size(), folders.size());

  const fs::path running = scan_ / "orvel-update-staging.running/Contents/MacOS/orvel";
  auto removed = remove_stale_update_dirs(scan_, std::chrono::hours(24), running);
  std::sort(removed.begin(), removed.end());
  std::sort(expected_removed.begin(), expected_removed.end());
  EXPECT_EQ(removed, expected_removed);
  for (const StaleFolder& folder : folders) {
    SCOPED_TRACE(folder.name);
    if (folder.kept) {
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(scan_ / folder.name)));
      EXPECT_EQ(snapshot(scan_ / folder.name), before[folder.name]);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(scan_ / folder.name)));
    }
  }
  // The kept backups hold the old bundle whole.
  EXPECT_EQ(snapshot(scan_ / "orvel-update-backup.rescue/current_app"), old_);
  EXPECT_EQ(snapshot(scan_ / "orvel-update-backup.gap/current_app"), old_);

  // Filling the empty bundle path makes the gap's backup a copy like any other.
  make_bundle(gap_bundle, "reinstalled");
  set_age(scan_ / "orvel-update-backup.gap", std::chrono::hours(72));
  removed = remove_stale_update_dirs(scan_, std::chrono::hours(24), running);
  EXPECT_EQ(removed, std::vector<fs::path>{scan_ / "orvel-update-backup.gap"});
}

// The running folder as the kernel names it: a real process started from an old working folder,
// whose executable path the clean-up gets from /proc, with the folder reached through a link.
TEST_F(StaleFolderTest, KeepsTheFolderOfARunningProcess) {
  const fs::path folder = scan_ / "orvel-update-staging.run";
  const fs::path exe = folder / "Contents/MacOS/orvel";
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/sleep", exe);
  ::chmod(exe.c_str(), 0755);
  set_age(folder, std::chrono::hours(72));
  const fs::path link = root_ / "scan-link";
  fs::create_directory_symlink(scan_, link);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(exe.c_str(), "orvel", "600", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  const fs::path proc_exe = "/proc/" + std::to_string(pid) + "/exe";
  const fs::path real_exe = fs::canonical(exe);
  fs::path running;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < limit) {
    std::error_code ec;
    running = fs::read_symlink(proc_exe, ec);
    if (!ec && running == real_exe) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(running, real_exe) << "the child did not start from the folder";

  auto removed = remove_stale_update_dirs(link, std::chrono::hours(24), running);
  EXPECT_THAT(removed, ::testing::IsEmpty());
  EXPECT_TRUE(fs::exists(exe));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  // With the program running from somewhere else the same folder is stale like any other.
  removed =
      remove_stale_update_dirs(link, std::chrono::hours(24), fs::read_symlink("/proc/self/exe"));
  EXPECT_EQ(removed, std::vector<fs::path>{link / "orvel-update-staging.run"});
  EXPECT_FALSE(fs::exists(folder));
}

// A real write-back error cannot be produced here (it takes a failing disk), so the sync is
// replaced by one that fails as syncfs then does, after seeing what it was asked to write.
TEST_F(BundleInstallerTest, AWriteBackErrorFailsTheInstallationBeforeTheSwap) {
  fs::path synced_dir;
  Snapshot synced;
  std::vector<InstallStep> steps;
  InstallerOptions options;
  options.sync = [&](const fs::path& dir) {
    synced_dir = dir;
    synced = snapshot(dir);
    return EIO;
  };
  options.on_step = [&](InstallStep step) {
    if (step != InstallStep::kEntryUnpacked) steps.push_back(step);
  };
  auto result = install_update_bundle(archive_, bundle_, options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "could not write the new app to disk: Input/output error");
  // It was the whole new bundle in staging that failed to reach the disk.
  EXPECT_THAT(synced_dir.filename().string(), StartsWith("orvel-update-staging."));
  EXPECT_EQ(synced, new_);
  EXPECT_EQ(steps,
            (std::vector<InstallStep>{InstallStep::kStarted, InstallStep::kTempDirsCreated}));
  expect_untouched();
}

TEST_F(BundleInstallerTest, SyncTreeReportsTheSystemsError) {
  EXPECT_EQ(sync_tree(tmp_), 0);
  EXPECT_EQ(sync_tree(root_ / "missing"), ENOENT);
  write_file(root_ / "file", "x");
  EXPECT_EQ(sync_tree(root_ / "file"), ENOTDIR);
}

struct ExecutableCase {
  std::string exe;
  std::optional<std::string> bundle;  // nullopt: not in a bundle
};

class BundlePathTest : public ::testing::TestWithParam<ExecutableCase> {};

TEST_P(BundlePathTest, FindsTheBundleAroundTheExecutable) {
  const ExecutableCase& c = GetParam();
  auto result = bundle_path_from_executable(c.exe);
  if (c.bundle) {
    ASSERT_TRUE(result.has_value()) << result.error().message;
    EXPECT_EQ(*result, fs::path(*c.bundle));
  } else {
    ASSERT_FALSE(result.has_value()) << *result;
    EXPECT_EQ(result.error().message,
              "Orvel is not running from an application bundle, so it cannot replace itself");
  }
}

INSTANTIATE_TEST_SUITE_P(
    All, BundlePathTest,
    ::testing::Values(ExecutableCase{"/Applications/Orvel.app/Contents/MacOS/orvel",
                                     "/Applications/Orvel.app"},
                      ExecutableCase{"/home/u/Apps/My Orvel.app/Contents/MacOS/orvel",
                                     "/home/u/Apps/My Orvel.app"},
                      ExecutableCase{"/x//Orvel.app/Contents/./MacOS/orvel", "/x/Orvel.app"},
                      ExecutableCase{"/usr/bin/orvel", std::nullopt},
                      ExecutableCase{"/opt/Orvel.app/Contents/MacOS/sub/orvel", std::nullopt},
                      ExecutableCase{"/opt/Contents/MacOSX/orvel", std::nullopt},
                      ExecutableCase{"/Contents/MacOS/orvel", std::nullopt}));

// Kills an installing child process at each point of the installation and at increasing
// delays; afterwards the bundle path must hold the complete old or the complete new bundle.
class KillTest : public BundleInstallerTest {
 protected:
  // Runs the installation in a child; `kill_at` decides, for each step, whether the child dies
  // there. With `delay`, the parent kills the child after that time instead. Returns true when
  // the child was killed before finishing.
  bool install_in_child(const std::vector<std::uint8_t>& archive, const InstallerOptions& base,
                        std::function<bool(InstallStep)> kill_at,
                        std::optional<std::chrono::microseconds> delay = std::nullopt) {
    pid_t pid = ::fork();
    if (pid == 0) {
      InstallerOptions options = base;
      options.on_step = [&](InstallStep step) {
        if (kill_at && kill_at(step)) ::raise(SIGKILL);
      };
      ::_exit(install_update_bundle(archive, bundle_, options).has_value() ? 0 : 1);
    }
    if (delay) {
      std::this_thread::sleep_for(*delay);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status));
    return true;
  }

  // True for the new bundle, false for the old; fails the test for anything else.
  bool expect_complete_bundle(const Snapshot& new_bundle, const std::string& context) {
    Snapshot now = snapshot(bundle_);
    EXPECT_TRUE(now == old_ || now == new_bundle)
        << context << ": the bundle path holds " << now.size() << " entries";
    return now == new_bundle;
  }

  void reset() {
    std::error_code ec;
    fs::remove_all(bundle_, ec);
    make_bundle(bundle_, "old");
    fs::remove_all(tmp_, ec);
    fs::create_directories(tmp_);
  }
};

TEST_F(KillTest, AtEveryStepOfTheSwap) {
  struct Point {
    InstallStep step;
    int occurrence;
    bool new_expected;
  };
  for (Point point :
       {Point{InstallStep::kStarted, 1, false}, Point{InstallStep::kTempDirsCreated, 1, false},
        Point{InstallStep::kEntryUnpacked, 1, false}, Point{InstallStep::kEntryUnpacked, 5, false},
        Point{InstallStep::kUnpacked, 1, false}, Point{InstallStep::kExchanged, 1, true},
        Point{InstallStep::kFinished, 1, true}}) {
    std::string context(install_step_name(point.step));
    int seen = 0;
    EXPECT_TRUE(install_in_child(archive_, {}, [&](InstallStep step) {
      return step == point.step && ++seen == point.occurrence;
    })) << context;
    EXPECT_EQ(expect_complete_bundle(new_, context), point.new_expected) << context;
    reset();
  }
}

TEST_F(KillTest, InTheFallbackOnlyTheGapBetweenTheTwoMovesLeavesThePathEmpty) {
  InstallerOptions fallback;
  fallback.exchange = [](const fs::path&, const fs::path&) { return EXDEV; };
  EXPECT_TRUE(install_in_child(archive_, fallback,
                               [](InstallStep step) { return step == InstallStep::kUnpacked; }));
  EXPECT_FALSE(expect_complete_bundle(new_, "before the moves"));
  reset();
  EXPECT_TRUE(install_in_child(archive_, fallback,
                               [](InstallStep step) { return step == InstallStep::kExchanged; }));
  EXPECT_TRUE(expect_complete_bundle(new_, "after the moves"));
  reset();
  // The documented gap: the old bundle is whole, but in the backup.
  EXPECT_TRUE(install_in_child(archive_, fallback, [](InstallStep step) {
    return step == InstallStep::kOldBundleMovedAway;
  }));
  EXPECT_FALSE(fs::exists(fs::symlink_status(bundle_)));
  std::vector<std::string> left = list_dir(tmp_);
  auto backup = std::find_if(left.begin(), left.end(), [](const std::string& name) {
    return name.starts_with("orvel-update-backup.");
  });
  ASSERT_NE(backup, left.end());
  EXPECT_EQ(snapshot(tmp_ / *backup / "current_app"), old_);
}

TEST_F(KillTest, AtIncreasingDelays) {
  // Enough data that an installation takes a while, so the kills land all over it.
  make_bundle(root_ / "big/Orvel.app", "big", 100, 20000);
  Snapshot big = snapshot(root_ / "big/Orvel.app");
  auto archive = tar_archive(root_ / "big/Orvel.app", root_ / "big.tar.gz");
  auto start = std::chrono::steady_clock::now();
  ASSERT_FALSE(install_in_child(archive, {}, nullptr));
  auto duration = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::steady_clock::now() - start);
  expect_complete_bundle(big, "uninterrupted");
  reset();
  // Delays from zero to past the uninterrupted duration, in 20 steps.
  int killed_old = 0, killed_new = 0, finished = 0;
  for (int step = 0; step <= 24; ++step) {
    auto delay = duration * step / 20;
    bool killed = install_in_child(archive, {}, nullptr, delay);
    bool is_new = expect_complete_bundle(big, "after " + std::to_string(delay.count()) + " us");
    if (!killed) {
      EXPECT_TRUE(is_new);
      ++finished;
    } else {
      ++(is_new ? killed_new : killed_old);
    }
    reset();
  }
  // The kills must have hit the installation while it was under way.
  EXPECT_GT(killed_old, 0);
  std::cout << "killed before the swap " << killed_old << ", after it " << killed_new
            << ", finished " << finished << " (uninterrupted " << duration.count() << " us)\n";
}

}  // namespace
}  // namespace orvel
