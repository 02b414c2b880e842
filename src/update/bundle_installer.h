#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvel {

// The points an installation passes, in order. Tests stop the installer at each of them to show
// that the bundle path never lacks a complete bundle.
enum class InstallStep {
  kStarted,             // the bundle exists, nothing has been created yet
  kTempDirsCreated,     // backup and staging directories exist
  kEntryUnpacked,       // one archive entry has been written into staging (once per entry)
  kUnpacked,            // the whole new bundle is in staging, permissions set, data synced
  kExchanged,           // the bundle path holds the new bundle (any route)
  kOldBundleMovedAway,  // fallback only: the old bundle is in the backup, the bundle path is empty
  kFinished,            // touch has run and the temporary directories are gone
};

std::string_view install_step_name(InstallStep step);

// Moves or swaps file-system entries; returns 0 or the errno value of the failure.
using PathOperation =
    std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Writes what was written under a directory to disk; returns 0 or the errno value of the
// failure.
using SyncOperation = std::function<int(const std::filesystem::path& dir)>;

struct InstallerOptions {
  // The administrator route, taken when this user may not change the bundle's folder: root
  // installs the same verified release on its own (see administrator_install.h) and this
  // process only waits. Empty means there is none, and the installation fails with "Failed to
  // move the new app into place". The update task waits for it on its own thread, so the
  // window stays responsive while the system asks for the password.
  std::function<Result<void>()> install_as_administrator;

  // Where the working directories go; empty means the temporary directory when it is on the
  // bundle's device, else the bundle's folder. It must be on the bundle's device.
  std::filesystem::path work_dir;

  // Atomic swap of two directories. Empty means exchange_paths. Tests replace it to reach the
  // three-move fallback on a file system where the swap works.
  PathOperation exchange;

  // Plain rename used by the fallback, the move back and the rescue. Empty means move_path.
  // Tests replace it to make the move back fail.
  PathOperation move;

  // Writes the unpacked new bundle to disk before the swap. Empty means sync_tree. Tests
  // replace it to make the write-back fail.
  SyncOperation sync;

  // Root's installation only: after the swap, turns the work folder that now holds the previous
  // bundle into the kept folder (names relative to the bundle's folder); 0 or an errno value.
  // Empty means a rename that replaces nothing. Tests replace it to make keeping fail.
  std::function<int(int folder_fd, const std::string& from, const std::string& to)> keep_rename;

  // Called as the installation passes each step; empty means nothing is called.
  std::function<void(InstallStep)> on_step;

  // The name of the running executable: the new bundle must hold it at Contents/MacOS/<name>,
  // or the restart would start nothing.
  std::string executable_name = "orvel";
  // The program library that executable loads, which must sit beside it in the new bundle too;
  // empty when the running program is not split that way.
  std::string program_library;

  // Keep the old bundle after the swap instead of removing it, so that a release that cannot
  // start can be rolled back (roll_back_update) or, once it runs, dropped (discard_previous).
  bool keep_previous = false;
};

// What a successful installation leaves behind besides the new bundle.
struct InstalledUpdate {
  // With keep_previous: the old bundle, whole, in a private directory on the bundle's device,
  // and that directory (removed by discard_previous). Empty otherwise.
  std::filesystem::path previous_bundle;
  std::filesystem::path previous_dir;
};

// The application bundle that holds the executable: /x/Orvel.app for
// /x/Orvel.app/Contents/MacOS/orvel. Anywhere else the program cannot replace itself.
Result<std::filesystem::path> bundle_path_from_executable(const std::filesystem::path& exe);

// Replaces the bundle at `bundle` by the one inside `archive` (a gzip-compressed tar whose single
// top-level directory is the new bundle). At every instant the bundle path holds the complete
// old or the complete new bundle, except for the short gap of the fallback used where the file
// system cannot swap two directories (between its two renames the path is empty).
Result<InstalledUpdate> install_update_bundle(std::span<const std::uint8_t> archive,
                                              const std::filesystem::path& bundle,
                                              const InstallerOptions& options = {});

// Two steps of the installation that root's own installer (root_installer.h) takes too: unpacks
// the archive into `staging` (a relative path is taken from the current folder), and checks that
// the unpacked tree holds the executable and the program library a restart needs.
Result<void> unpack_update_archive(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& staging,
                                   const InstallerOptions& options);
Result<void> check_unpacked_bundle(const std::filesystem::path& staging,
                                   const InstallerOptions& options);

// Puts the kept old bundle back at `bundle` and removes the new one with the kept directory.
Result<void> roll_back_update(const std::filesystem::path& bundle,
                              const InstalledUpdate& installed);

// Removes the kept old bundle once the new release has shown that it runs.
void discard_previous(const InstalledUpdate& installed);

// Removes directories named orvel-update-* in `dir` that belong to this user and were last
// changed more than `max_age` ago: what an installation killed half-way left behind. Two kinds
// stay whatever their age: a directory that holds the only copy of a bundle (the old bundle the
// rescue could not move anywhere else, or one an installation or roll-back was killed with
// between its two moves), and the directory the program at `running_executable` runs from.
// Returns the paths it removed.
std::vector<std::filesystem::path> remove_stale_update_dirs(
    const std::filesystem::path& dir, std::chrono::seconds max_age,
    const std::filesystem::path& running_executable);

// Flushes the file system that holds `dir` (syncfs; sync where there is none); returns 0 or
// errno.
int sync_tree(const std::filesystem::path& dir);

// Swaps two paths in one step (renameat2 RENAME_EXCHANGE; renamex_np RENAME_SWAP on macOS).
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// rename(2); returns 0 or errno.
int move_path(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace orvel
