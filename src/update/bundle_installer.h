#pragma once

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

struct InstallerOptions {
  // Runs a fixed command with administrator rights and waits for it. argv[0] is an absolute
  // program path; the paths are separate arguments, never part of a command string. Empty means
  // run_as_administrator. The update task wraps this so that it runs on the main loop.
  std::function<Result<void>(const std::vector<std::string>& argv)> run_privileged;

  // Atomic swap of two directories. Empty means exchange_paths. Tests replace it to reach the
  // three-move fallback on a file system where the swap works.
  PathOperation exchange;

  // Plain rename used by the fallback, the move back and the rescue. Empty means move_path.
  // Tests replace it to make the move back fail.
  PathOperation move;

  // Called as the installation passes each step; empty means nothing is called.
  std::function<void(InstallStep)> on_step;
};

// The application bundle that holds the executable: /x/Orvel.app for
// /x/Orvel.app/Contents/MacOS/orvel. Anywhere else the program cannot replace itself.
Result<std::filesystem::path> bundle_path_from_executable(const std::filesystem::path& exe);

// Replaces the bundle at `bundle` by the one inside `archive` (a gzip-compressed tar whose single
// top-level directory is the new bundle). At every instant the bundle path holds the complete
// old or the complete new bundle, except for the short gap of the fallback used where the file
// system cannot swap two directories (between its two renames the path is empty).
Result<void> install_update_bundle(std::span<const std::uint8_t> archive,
                                   const std::filesystem::path& bundle,
                                   const InstallerOptions& options = {});

// Swaps two paths in one step (renameat2 RENAME_EXCHANGE; renamex_np RENAME_SWAP on macOS).
int exchange_paths(const std::filesystem::path& a, const std::filesystem::path& b);

// rename(2); returns 0 or errno.
int move_path(const std::filesystem::path& from, const std::filesystem::path& to);

// Runs argv through pkexec and waits; success only when the command ran and exited with 0.
Result<void> run_as_administrator(const std::vector<std::string>& argv);

// The argument vector of the administrator step: swap staging and bundle, with the same fallback
// and move back as the unprivileged path. The script text is constant; the three paths are
// positional arguments.
std::vector<std::string> privileged_exchange_command(const std::filesystem::path& staging,
                                                     const std::filesystem::path& bundle,
                                                     const std::filesystem::path& backup);

}  // namespace orvel
