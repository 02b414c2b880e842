#include "platform/desktop/program_library.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/process/process.h"

namespace orvel {

std::string program_library_candidate(std::string_view executable_path, std::string_view file_name,
                                      int index) {
  const std::size_t slash = executable_path.rfind('/');
  const std::string dir(executable_path.substr(0, slash == std::string_view::npos ? 0 : slash));
  switch (index) {
    case 0:
      return dir + "/" + std::string(file_name);
    case 1:
      return dir + "/../lib/orvel/" + std::string(file_name);
    default:
      return {};
  }
}

std::string program_library_name() {
  Dl_info info{};
  static const int anchor = 0;
  if (::dladdr(&anchor, &info) == 0 || info.dli_fname == nullptr) {
    return {};
  }
  const std::string_view path(info.dli_fname);
  // Inside the main executable dladdr names the executable, which is no library of ours.
  if (!path.ends_with("-core.so")) {
    return {};
  }
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::optional<std::string> build_mismatch(std::string_view path, const char* library_tag,
                                          std::string_view launcher_tag) {
  if (library_tag != nullptr && launcher_tag == library_tag) return std::nullopt;
  const bool tagged = library_tag != nullptr && *library_tag != '\0';
  // The wording keeps the compiler's 16-byte pieces of this text on word edges: a piece that
  // ends inside a word reads as a misspelling to the package checker.
  const std::string library_build =
      tagged ? "build " + std::string(library_tag) : "an unknown build, for it has no build tag";
  return "the program library " + std::string(path) + " comes from " + library_build +
         ", this launcher from build " + std::string(launcher_tag);
}

Result<ProgramMain> load_program_library(std::string_view file_name, std::string_view build_tag) {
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
    if (::access(path.c_str(), F_OK) != 0) {
      tried += (tried.empty() ? "" : ", ") + path;
      continue;
    }
    // Root (the administrator install) runs only code that nobody else can have changed, as
    // the executable itself must be.
    struct stat info {};
    if (::geteuid() == 0 &&
        (::stat(path.c_str(), &info) != 0 || info.st_uid != 0 || (info.st_mode & 022) != 0)) {
      return fail("refusing to load " + path + " as root: it is not root's alone");
    }
    // The library itself is linked to be bound in full as it loads (-z now), so a broken
    // installation fails here with its reason rather than later in the middle of the program.
    // Its dependencies, the toolkit's hundred-odd libraries, bind their own calls lazily, as
    // they do in any program that links them: binding them all here would cost a first launch
    // about 10 ms of processor time before the page is requested.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* reason = ::dlerror();
      return fail("cannot load " + path + ": " + (reason != nullptr ? reason : "unknown error"));
    }
    // Asked before the entry is found: the entry of another build would take this launcher's
    // objects for objects of its own kind.
    auto tag_function = reinterpret_cast<BuildTagFunction>(::dlsym(handle, kBuildTagSymbol));
    if (std::optional<std::string> mismatch =
            build_mismatch(path, tag_function != nullptr ? tag_function() : nullptr, build_tag)) {
      return fail(*mismatch);
    }
    void* entry = ::dlsym(handle, kProgramMainSymbol);
    if (entry == nullptr) {
      return fail(path + " has no " + kProgramMainSymbol);
    }
    return reinterpret_cast<ProgramMain>(entry);
  }
  return fail("the program library " + std::string(file_name) + " is missing (looked for " + tried +
              ")");
}

}  // namespace orvel
