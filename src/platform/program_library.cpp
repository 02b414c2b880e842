/*
 * Finds a shared library by its place relative to the running executable, loads it and returns the
 * address of its entry symbol, trying candidate paths by rising index.
 */
#include "platform/program_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include "platform/process.h"

namespace orvel {

std::string program_library_candidate(std::string_view executable_path, std::string_view file_name,
                                      int index) {
  const std::size_t slash = executable_path.rfind('/');
  // For /opt/bin/tool and x.so, index 0 gives /opt/bin/x.so and index 1 gives
  // /opt/bin/../lib/orvel/x.so.
  const std::string dir(executable_path.substr(0, slash == std::string_view::npos ? 0 : slash));
  switch (index) {
    case 0:
      return dir + "/" + std::string(file_name);
    case 1:
      return dir + "/../lib/orvel/" + std::string(file_name);
    default:
      // The empty path ends the caller's otherwise unbounded loop, so indexes must have no gap.
      return {};
  }
}

Result<ProgramMain> load_program_library(std::string_view file_name) {
  Result<std::string> executable = running_executable_path();
  if (!executable) {
    return std::unexpected(executable.error());
  }
  std::string tried;
  for (int index = 0;; ++index) {
    const std::string path = program_library_candidate(*executable, file_name, index);
    if (path.empty()) {
      break;
    }
    // Only a path that fails this check moves the search on; a file that is found but does not
    // load ends it with an error.
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    // Everything is bound now, so a broken installation fails here with its reason rather
    // than later in the middle of the program.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      return fail("cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    void* entry = ::dlsym(handle, kProgramMainSymbol);
    if (entry == nullptr) {
      return fail(path + " has no " + kProgramMainSymbol);
    }
    // The handle stays open, which keeps the returned pointer valid.
    return reinterpret_cast<ProgramMain>(entry);
  }
  return fail("the program library " + std::string(file_name) + " is missing (looked for " +
              tried + ")");
}

}  // namespace orvel
