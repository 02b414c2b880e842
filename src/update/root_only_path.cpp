/*
 * Walks an absolute path from "/" to its last component and hands back the descriptor of that last
 * one. Each step opens the next name relative to the folder just checked, and owner and mode are
 * read from the opened descriptor rather than from the name, so what was checked is what the next
 * step works in. The first component that fails ends the walk.
 */
#include "update/root_only_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace orvel {

namespace fs = std::filesystem;

namespace {

// A root-owned folder of mode 1777 passes by its sticky bit and one of mode 0775 does not. A file
// with group write fails even with the bit set, since the bit protects only the entries of a
// folder.
bool only_root_can_change(const struct stat& st) {
  if (st.st_uid != 0) return false;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
}

Result<void> check(int fd, const fs::path& here) {
  struct stat st;
  if (::fstat(fd, &st) != 0)
    return fail(here.string() + ": " + std::generic_category().message(errno));
  // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so a kFile target can arrive
  // here as a link.
  if (S_ISLNK(st.st_mode)) return fail(here.string() + " is a symbolic link");
  if (!only_root_can_change(st))
    return fail(here.string() + " can be changed by other users than root");
  return {};
}

}  // namespace

Result<UniqueFd> open_root_only_path(const fs::path& path, RootOnlyKind kind) {
  // The normal form resolves "..", "." and doubled slashes, so "/a/../b" differs from its "/b" and
  // is refused.
  if (!path.is_absolute() || path.lexically_normal().native() != path.native()) {
    return fail(path.string() + " is not a plain absolute path");
  }
  UniqueFd fd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("/: " + std::generic_category().message(errno));
  fs::path here = "/";
  if (Result<void> ok = check(fd.get(), here); !ok) return std::unexpected(ok.error());
  std::vector<std::string> parts;
  for (const fs::path& part : path.relative_path()) {
    // A trailing slash survives normalization and yields an empty last part, which is no component
    // to open.
    if (!part.empty()) parts.push_back(part.string());
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    int flags = O_CLOEXEC | O_NOFOLLOW;
    if (!last) {
      flags |= O_PATH | O_DIRECTORY;
    } else if (kind == RootOnlyKind::kFolder) {
      flags |= O_RDONLY | O_DIRECTORY;
    } else {
      flags |= O_PATH;
    }
    here /= parts[i];
    UniqueFd next(::openat(fd.get(), parts[i].c_str(), flags));
    if (!next) {
      // Saved first, because the fstatat below may overwrite errno.
      const int err = errno;
      // A link met with O_NOFOLLOW: ELOOP, or ENOTDIR where a folder was asked for.
      struct stat st;
      if (::fstatat(fd.get(), parts[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        return fail(here.string() + " is a symbolic link");
      }
      return fail(here.string() + ": " + std::generic_category().message(err));
    }
    if (Result<void> ok = check(next.get(), here); !ok) return std::unexpected(ok.error());
    fd = std::move(next);
  }
  return fd;
}

}  // namespace orvel
