#pragma once

// Runs install_update_bundle on archive bytes inside a scratch directory and checks what it
// left behind; shared by the fuzz target and the regression test. Returns "" or what went wrong.
//
// Layout under `root`: Orvel.app (an old bundle with one known file) and tmp (TMPDIR while the
// installer runs, so its backup and staging directories land there). Afterwards root holds
// exactly those two, tmp is empty, and the bundle is either the untouched old one (on failure)
// or a new one whose links all stay inside it (on success).

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <system_error>

#include "update/bundle_installer.h"

namespace orvel::fuzz {

inline constexpr std::string_view kOldExecutable = "old bundle executable\n";

inline std::string read_file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool lies_within(const std::filesystem::path& path, const std::filesystem::path& dir) {
  const std::string text = path.native();
  const std::string prefix = dir.native();
  return text == prefix || text.starts_with(prefix + "/");
}

// Checks the tree of a freshly installed bundle: no special files, no set-id bits, every link
// resolves inside it, and no regular file has a hard link outside it.
inline std::string check_new_bundle(const std::filesystem::path& bundle) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path real_bundle = fs::canonical(bundle, ec);
  if (ec) return "new bundle has no real path: " + ec.message();
  std::map<std::pair<dev_t, ino_t>, std::pair<nlink_t, nlink_t>> inodes;  // seen, st_nlink
  for (auto it = fs::recursive_directory_iterator(bundle, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return "cannot stat " + path.string();
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) return "set-id bit on " + path.string();
    if (S_ISLNK(st.st_mode)) {
      const fs::path resolved = fs::weakly_canonical(path, ec);
      if (ec) return "cannot resolve link " + path.string() + ": " + ec.message();
      if (!lies_within(resolved, real_bundle)) {
        return "link " + path.string() + " leads outside the bundle to " + resolved.string();
      }
    } else if (S_ISREG(st.st_mode)) {
      auto& [seen, links] = inodes[{st.st_dev, st.st_ino}];
      ++seen;
      links = st.st_nlink;
    } else if (!S_ISDIR(st.st_mode)) {
      return "special file " + path.string();
    }
  }
  if (ec) return "cannot walk the new bundle: " + ec.message();
  for (const auto& [inode, counts] : inodes) {
    if (counts.first != counts.second) return "a file in the bundle is hard-linked outside it";
  }
  return {};
}

// `observer` sees every installation step (the fuzz target guards the unpacking with it).
inline std::string check_install_input(std::span<const std::uint8_t> archive,
                                       const std::filesystem::path& root,
                                       const std::function<void(InstallStep)>& observer = {}) {
  namespace fs = std::filesystem;
  const fs::path bundle = root / "Orvel.app";
  const fs::path tmp = root / "tmp";
  const fs::path executable = bundle / "Contents" / "MacOS" / "orvel";
  std::error_code ec;
  fs::remove_all(bundle, ec);
  fs::remove_all(tmp, ec);
  fs::create_directories(executable.parent_path(), ec);
  fs::create_directories(tmp, ec);
  if (ec) return "cannot prepare the scratch directory: " + ec.message();
  std::ofstream(executable, std::ios::binary) << kOldExecutable;

  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> saved_tmpdir =
      saved != nullptr ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", tmp.c_str(), 1);

  bool asked_for_administrator = false;
  InstallerOptions options;
  options.install_as_administrator = [&]() -> Result<void> {
    asked_for_administrator = true;
    return fail("no administrator step here");
  };
  options.on_step = observer;
  auto installed = install_update_bundle(archive, bundle, options);

  if (saved_tmpdir) {
    ::setenv("TMPDIR", saved_tmpdir->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }

  if (asked_for_administrator) return "asked for administrator rights in a writable directory";
  for (const fs::directory_entry& entry : fs::directory_iterator(root, ec)) {
    const fs::path name = entry.path().filename();
    if (name != "Orvel.app" && name != "tmp") return "left behind " + entry.path().string();
  }
  if (!fs::is_empty(tmp, ec)) return "left temporary directories behind";
  if (!installed) {
    if (installed.error().message.empty()) return "failed without a message";
    if (read_file_text(executable) != kOldExecutable) return "the old bundle changed on failure";
    std::size_t entries = 0;
    for (auto it = fs::recursive_directory_iterator(bundle, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      ++entries;
    }
    if (entries != 3) return "the old bundle gained or lost entries on failure";
    return {};
  }
  struct stat st;
  if (::lstat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return "the bundle path holds no directory after success";
  }
  return check_new_bundle(bundle);
}

}  // namespace orvel::fuzz
