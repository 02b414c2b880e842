#pragma once

#include <filesystem>

#include "support/error.h"
#include "support/unique_fd.h"

namespace orvel {

// What root runs and where root works must be root's alone all the way down from "/": a folder
// on the way that another user may write to lets that user swap what lies below it between a
// check and its use. Each component must belong to root and be writable by neither group nor
// others, except a folder with the sticky bit (such as /tmp), in which nobody may move or
// remove root's entries.

enum class RootOnlyKind {
  kFolder,  // the last component is a folder, opened for reading (a base for the *at calls)
  kFile,    // the last component is a file, opened with O_PATH (only to be checked)
};

// Opens `path` (absolute) one component at a time from "/", never following a symbolic link,
// and checks each component as it goes. Fails with "<component> can be changed by other users
// than root", "<component> is a symbolic link" or "<component>: <system's text>".
Result<UniqueFd> open_root_only_path(const std::filesystem::path& path, RootOnlyKind kind);

}  // namespace orvel
