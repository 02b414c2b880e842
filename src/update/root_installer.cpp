#include "update/root_installer.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/unique_fd.h"
#include "update/root_only_path.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::generic_category().message(err); }

Result<void> failed_at(const fs::path& where, int err) {
  return fail(where.string() + ": " + system_text(err));
}

UniqueFd open_folder_at(int dir_fd, const std::string& name) {
  return UniqueFd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Removes `name` in `dir_fd` with everything below it, never following a link. Returns 0 or the
// first errno value; a missing entry is no failure.
int remove_tree_at(int dir_fd, const std::string& name) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? 0 : errno;
  }
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dir_fd, name.c_str(), 0) == 0 ? 0 : errno;
  UniqueFd fd = open_folder_at(dir_fd, name);
  if (!fd) return errno;
  std::vector<std::string> names;
  {
    DIR* dir = ::fdopendir(::dup(fd.get()));
    if (dir == nullptr) return errno;
    while (dirent* entry = ::readdir(dir)) {
      const std::string entry_name = entry->d_name;
      if (entry_name != "." && entry_name != "..") names.push_back(entry_name);
    }
    ::closedir(dir);
  }
  for (const std::string& entry : names) {
    if (int err = remove_tree_at(fd.get(), entry); err != 0) return err;
  }
  return ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

// Makes a folder of root's alone with a fresh name starting with `prefix` in `dir_fd`.
Result<std::string> make_work_folder(int dir_fd, std::string_view prefix) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
      return fail(system_text(errno));
    }
    std::string name(prefix);
    for (unsigned char byte : random) name += kLetters[byte % (sizeof kLetters - 1)];
    if (::mkdirat(dir_fd, name.c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return fail(system_text(errno));
  }
  return fail(system_text(EEXIST));
}

// Gives a changed file or folder the bundle's owner and drops write access for group and
// others and the set-id bits, relative to the folder that holds it, without following a link.
Result<void> fit_entry(int dir_fd, const std::string& name, const struct stat& bundle,
                       std::optional<mode_t> mode_override) {
  struct stat st;
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(system_text(errno));
  }
  if ((st.st_uid != bundle.st_uid || st.st_gid != bundle.st_gid) &&
      ::fchownat(dir_fd, name.c_str(), bundle.st_uid, bundle.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
    return fail(system_text(errno));
  }
  if (S_ISLNK(st.st_mode)) return {};
  mode_t mode = mode_override ? *mode_override : st.st_mode & 07777;
  mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
  if (::fchmodat(dir_fd, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0) {
    // Without the kernel's own call the C library needs /proc for this; the entry was just seen
    // not to be a link, in a folder only root can reach.
    if (errno != EOPNOTSUPP || ::fchmodat(dir_fd, name.c_str(), mode, 0) != 0) {
      return fail(system_text(errno));
    }
  }
  return {};
}

Result<void> fit_tree(int dir_fd, const struct stat& bundle) {
  std::vector<std::string> names;
  {
    DIR* dir = ::fdopendir(::dup(dir_fd));
    if (dir == nullptr) return fail(system_text(errno));
    while (dirent* entry = ::readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  for (const std::string& name : names) {
    if (Result<void> done = fit_entry(dir_fd, name, bundle, std::nullopt); !done) return done;
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return fail(system_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    UniqueFd sub = open_folder_at(dir_fd, name);
    if (!sub) return fail(system_text(errno));
    if (Result<void> done = fit_tree(sub.get(), bundle); !done) return done;
  }
  return {};
}

// Swaps two entries relative to folder descriptors. Where the file system cannot swap, `a` is
// moved to `aside` in `aside_dir` and `b` to `a`'s place, then what was at `a` to `b`'s.
int swap_at(int a_dir, const std::string& a, int b_dir, const std::string& b) {
  if (::renameat2(a_dir, a.c_str(), b_dir, b.c_str(), RENAME_EXCHANGE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // No swap on this file system: three renames, with the bundle path empty in between.
  const std::string aside = a + ".orvel-aside";
  if (::renameat(b_dir, b.c_str(), a_dir, aside.c_str()) != 0) return errno;
  if (::renameat(a_dir, a.c_str(), b_dir, b.c_str()) != 0) {
    const int err = errno;
    ::renameat(a_dir, aside.c_str(), b_dir, b.c_str());
    return err;
  }
  return ::renameat(a_dir, aside.c_str(), a_dir, a.c_str()) == 0 ? 0 : errno;
}

// The bundle's folder, checked from "/" down, and the bundle in it: a real folder of root's.
struct OpenedBundle {
  UniqueFd parent;
  std::string name;
  struct stat bundle {};
};

Result<OpenedBundle> open_bundle(const fs::path& bundle) {
  if (!bundle.has_filename() || !bundle.has_parent_path()) {
    return fail(bundle.string() + " is not a bundle");
  }
  Result<UniqueFd> parent = open_root_only_path(bundle.parent_path(), RootOnlyKind::kFolder);
  if (!parent) return std::unexpected(parent.error());
  OpenedBundle opened;
  opened.parent = std::move(*parent);
  opened.name = bundle.filename().string();
  if (::fstatat(opened.parent.get(), opened.name.c_str(), &opened.bundle, AT_SYMLINK_NOFOLLOW) !=
      0) {
    return std::unexpected(failed_at(bundle, errno).error());
  }
  if (!S_ISDIR(opened.bundle.st_mode)) return fail(bundle.string() + " is not a folder");
  if (opened.bundle.st_uid != 0 || (opened.bundle.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(bundle.string() + " can be changed by other users than root");
  }
  return opened;
}

// Removes an earlier kept previous bundle; refuses anything in its place that is not root's.
Result<void> clear_kept_folder(int parent_fd, const fs::path& bundle,
                               std::optional<KeptFolderId> expected = std::nullopt) {
  const std::string kept = std::string(kKeptFolderPrefix) + bundle.filename().string();
  struct stat st;
  if (::fstatat(parent_fd, kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return failed_at(bundle.parent_path() / kept, errno);
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != 0) {
    return fail((bundle.parent_path() / kept).string() + " is in the way and not root's");
  }
  if (expected && (st.st_dev != expected->device || st.st_ino != expected->inode)) return {};
  if (int err = remove_tree_at(parent_fd, kept); err != 0) {
    return failed_at(bundle.parent_path() / kept, err);
  }
  return {};
}

// The current folder, restored when it goes: the archive writer works by paths, and is given
// paths relative to root's work folder.
class WorkingFolder {
 public:
  explicit WorkingFolder(int fd) : saved_(::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC)) {
    entered_ = saved_ && ::fchdir(fd) == 0;
  }
  ~WorkingFolder() {
    if (saved_) (void)::fchdir(saved_.get());
  }
  WorkingFolder(const WorkingFolder&) = delete;
  WorkingFolder& operator=(const WorkingFolder&) = delete;
  bool entered() const { return entered_; }

 private:
  UniqueFd saved_;
  bool entered_ = false;
};

}  // namespace

fs::path kept_previous_bundle(const fs::path& bundle) {
  return bundle.parent_path() / (std::string(kKeptFolderPrefix) + bundle.filename().string()) /
         bundle.filename();
}

Result<fs::path> roll_back_target(const fs::path& kept_executable) {
  constexpr std::string_view kRefused = "the roll-back runs only from a kept previous release";
  if (!kept_executable.is_absolute() ||
      kept_executable.lexically_normal().native() != kept_executable.native()) {
    return fail(std::string(kRefused));
  }
  Result<fs::path> kept_bundle = bundle_path_from_executable(kept_executable);
  if (!kept_bundle) return fail(std::string(kRefused));
  const fs::path kept_folder = kept_bundle->parent_path();
  const std::string name = kept_bundle->filename().string();
  if (name.empty() || name == "." || name == ".." ||
      kept_folder.filename().string() != std::string(kKeptFolderPrefix) + name ||
      !kept_folder.has_parent_path() || kept_folder.parent_path() == kept_folder) {
    return fail(std::string(kRefused));
  }
  return kept_folder.parent_path() / name;
}

Result<RootInstallation> root_install_bundle(std::span<const std::uint8_t> archive,
                                             const fs::path& bundle,
                                             const InstallerOptions& options) {
  Result<OpenedBundle> opened = open_bundle(bundle);
  if (!opened) return std::unexpected(opened.error());
  const int parent = opened->parent.get();
  const std::string& name = opened->name;
  if (Result<void> cleared = clear_kept_folder(parent, bundle); !cleared)
    return std::unexpected(cleared.error());

  // Root's work folder beside the bundle (so on its device), 0700 while anything is unpacked.
  Result<std::string> work_name = make_work_folder(parent, "orvel-update-root.");
  if (!work_name) return std::unexpected(work_name.error());
  struct RemoveWork {
    int parent;
    std::string name;
    ~RemoveWork() {
      if (!name.empty()) remove_tree_at(parent, name);
    }
  } remove_work{parent, *work_name};
  UniqueFd work = open_folder_at(parent, *work_name);
  if (!work) return std::unexpected(failed_at(bundle.parent_path() / *work_name, errno).error());

  {
    WorkingFolder inside(work.get());
    if (!inside.entered()) return fail(system_text(errno));
    if (Result<void> unpacked = unpack_update_archive(archive, name, options); !unpacked) {
      return std::unexpected(unpacked.error());
    }
    if (Result<void> checked = check_unpacked_bundle(name, options); !checked)
      return std::unexpected(checked.error());
  }
  // The new bundle takes the old one's owner and permissions; nothing in it may be changed by
  // the group or others, for every user runs it, and root too.
  if (Result<void> fitted =
          fit_entry(work.get(), name, opened->bundle, (opened->bundle.st_mode & 07755) | S_IRWXU);
      !fitted) {
    return std::unexpected(fitted.error());
  }
  {
    UniqueFd staging = open_folder_at(work.get(), name);
    if (!staging) return fail(system_text(errno));
    if (Result<void> fitted = fit_tree(staging.get(), opened->bundle); !fitted)
      return std::unexpected(fitted.error());
  }
  // A late write error must stop the swap: the bundle path would otherwise hold files that never
  // reached the disk.
  if (::syncfs(work.get()) != 0) {
    return fail("could not write the new app to disk: " + system_text(errno));
  }

  if (int err = swap_at(work.get(), name, parent, name); err != 0) return fail(system_text(err));
  // From here the work folder holds the previous bundle: nothing removes it, whatever fails.
  remove_work.name.clear();
  ::fsync(parent);
  // Tells the desktop that the bundle changed.
  (void)::utimensat(parent, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);

  // The work folder becomes the kept folder, readable by the user who checks the executable it
  // will ask root to run.
  const std::string kept = std::string(kKeptFolderPrefix) + name;
  const auto not_kept = [&](int err) {
    RootInstallation outcome;
    outcome.not_kept = "the new release is installed, but the previous one could not be kept (" +
                       (bundle.parent_path() / kept).string() + ": " + system_text(err) +
                       "); it is left in " + (bundle.parent_path() / *work_name / name).string();
    return outcome;
  };
  if (::fchmod(work.get(), 0755) != 0) return not_kept(errno);
  const int renamed =
      options.keep_rename
          ? options.keep_rename(parent, *work_name, kept)
          : (::renameat2(parent, work_name->c_str(), parent, kept.c_str(), RENAME_NOREPLACE) == 0
                 ? 0
                 : errno);
  if (renamed != 0) return not_kept(renamed);
  ::fsync(parent);
  // The folder as it was renamed, not whatever holds its name by the time the verdict comes.
  struct stat kept_st;
  RootInstallation outcome;
  if (::fstat(work.get(), &kept_st) == 0)
    outcome.kept = KeptFolderId{kept_st.st_dev, kept_st.st_ino};
  return outcome;
}

std::optional<KeptFolderId> kept_folder_id(const fs::path& bundle) {
  Result<OpenedBundle> opened = open_bundle(bundle);
  if (!opened) return std::nullopt;
  const std::string kept = std::string(kKeptFolderPrefix) + bundle.filename().string();
  struct stat st;
  if (::fstatat(opened->parent.get(), kept.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::nullopt;
  }
  return KeptFolderId{st.st_dev, st.st_ino};
}

Result<void> root_discard_previous(const fs::path& bundle, std::optional<KeptFolderId> expected) {
  Result<OpenedBundle> opened = open_bundle(bundle);
  if (!opened) return std::unexpected(opened.error());
  return clear_kept_folder(opened->parent.get(), bundle, expected);
}

Result<void> root_roll_back(const fs::path& bundle) {
  const fs::path kept_bundle = kept_previous_bundle(bundle);
  // The kept release too must be root's all the way down, and its folder beside the bundle.
  Result<UniqueFd> kept_folder =
      open_root_only_path(kept_bundle.parent_path(), RootOnlyKind::kFolder);
  if (!kept_folder) return std::unexpected(kept_folder.error());
  Result<OpenedBundle> opened = open_bundle(bundle);
  if (!opened) return std::unexpected(opened.error());
  struct stat kept_st;
  const std::string& name = opened->name;
  if (::fstatat(kept_folder->get(), name.c_str(), &kept_st, AT_SYMLINK_NOFOLLOW) != 0) {
    return failed_at(kept_bundle, errno);
  }
  if (!S_ISDIR(kept_st.st_mode) || kept_st.st_uid != 0 ||
      (kept_st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fail(kept_bundle.string() + " can be changed by other users than root");
  }
  if (int err = swap_at(kept_folder->get(), name, opened->parent.get(), name); err != 0) {
    return fail(system_text(err));
  }
  ::fsync(opened->parent.get());
  (void)::utimensat(opened->parent.get(), name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  // The kept folder now holds the failed release.
  return clear_kept_folder(opened->parent.get(), bundle);
}

}  // namespace orvel
