#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"
#include "update/bundle_installer.h"

namespace orvel {

// Root's side of the administrator install (administrator_install.h), done through folder
// descriptors: the bundle's folder is opened once, from "/" down and checked on the way
// (root_only_path.h), and every folder root makes, every owner and mode it sets, every swap and
// every removal is relative to that descriptor or one below it, never by a path that could be
// redirected after the check.
//
// The previous bundle is kept, root's and readable by everyone, in a folder beside the bundle
// whose name both sides derive from the bundle's: <folder>/orvel-update-previous.<name>/<name>.
// It stays until the user's side says that the new release runs; a later installation replaces
// it.

inline constexpr std::string_view kKeptFolderPrefix = "orvel-update-previous.";

// <folder>/orvel-update-previous.<name>/<name> for the bundle <folder>/<name>.
std::filesystem::path kept_previous_bundle(const std::filesystem::path& bundle);

// The bundle a kept previous release goes back to, derived from the kept release's own
// executable alone: <folder>/<name> for <folder>/orvel-update-previous.<name>/<name>/Contents/
// MacOS/<exe>. Anything else is refused.
Result<std::filesystem::path> roll_back_target(const std::filesystem::path& kept_executable);

// Which kept folder an installation left: a later installation of the same bundle replaces it
// with a folder of the same name, which an earlier installation's verdict must not remove.
struct KeptFolderId {
  dev_t device = 0;
  ino_t inode = 0;
};

// Root's installation once the new release is in place.
struct RootInstallation {
  // The kept folder that holds the previous bundle; nothing when it could not be kept.
  std::optional<KeptFolderId> kept;
  // Empty, or why the previous bundle could not be kept and the folder it was left in. Nothing
  // removes a previous bundle after the swap: it may be the only copy of a release that runs.
  std::string not_kept;
};

// Installs the verified `archive` over `bundle` (found from root's own executable) and keeps
// the previous bundle. `options` gives the executable's and the program library's names.
// Succeeds once the new release is in place, also when the previous one could not be kept.
Result<RootInstallation> root_install_bundle(std::span<const std::uint8_t> archive,
                                             const std::filesystem::path& bundle,
                                             const InstallerOptions& options);
std::optional<KeptFolderId> kept_folder_id(const std::filesystem::path& bundle);

// Removes the kept previous bundle of `bundle`: the new release runs. With `expected`, only
// that very folder is removed; another one in its place is left alone.
Result<void> root_discard_previous(const std::filesystem::path& bundle,
                                   std::optional<KeptFolderId> expected = std::nullopt);

// Puts the kept previous bundle back at `bundle` and removes the failed release with the kept
// folder.
Result<void> root_roll_back(const std::filesystem::path& bundle);

}  // namespace orvel
