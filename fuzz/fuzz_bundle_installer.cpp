// libFuzzer entry point: unpacks the input as an update archive into a scratch bundle (see
// checks/bundle_installer_checks.h) and, while the archive is being unpacked, refuses every file
// system change outside the staging directory.
//
// The guard replaces the C library's path-taking calls that create or change files: libarchive
// calls them through the dynamic linker, which binds them to the definitions here first.

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <sanitizer/common_interface_defs.h>
#include <stdarg.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>

#include "checks/bundle_installer_checks.h"
#include "fuzz_support.h"

namespace {

namespace fs = std::filesystem;

fs::path g_root;        // this process's scratch directory
std::string g_staging;  // real path of the staging directory while unpacking, else empty
bool g_guarding = false;
bool g_trace = false;  // ORVEL_FUZZ_GUARD_TRACE set: print every guarded call

void remove_root() {
  if (g_root.empty()) return;
  std::error_code ignored;
  fs::remove_all(g_root, ignored);
}

std::string directory_of_fd(int dirfd) {
  if (dirfd == AT_FDCWD) {
    char cwd[PATH_MAX];
    return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
  }
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : "";
}

// Where a call on (dirfd, path) lands: the real path of the containing directory plus the last
// name, following a final symbolic link when the call would. Empty when the directory does not
// exist (then the call cannot create anything either).
std::string landing_place(int dirfd, const char* path, bool follow_last) {
  std::string full = path;
  if (full.empty()) return "";
  if (full.front() != '/') full = directory_of_fd(dirfd) + "/" + full;
  for (int hops = 0; hops < 40; ++hops) {
    while (full.size() > 1 && full.back() == '/') full.pop_back();
    const std::size_t slash = full.rfind('/');
    const std::string dir = slash == 0 ? "/" : full.substr(0, slash);
    const std::string name = full.substr(slash + 1);
    char real_dir[PATH_MAX];
    if (::realpath(dir.c_str(), real_dir) == nullptr) return "";
    std::string place = std::string(real_dir) + (std::string_view(real_dir) == "/" ? "" : "/");
    if (name == "." || name == "..") {
      char real[PATH_MAX];
      return ::realpath((place + name).c_str(), real) != nullptr ? real : "";
    }
    place += name;
    struct stat st;
    if (!follow_last || ::lstat(place.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return place;
    char target[PATH_MAX];
    const ssize_t n = ::readlink(place.c_str(), target, sizeof target - 1);
    if (n <= 0) return place;
    std::string next(target, static_cast<std::size_t>(n));
    full = next.front() == '/' ? next : std::string(real_dir) + "/" + next;
  }
  return "";
}

void guard(const char* call, int dirfd, const char* path, bool follow_last) {
  if (!g_guarding || path == nullptr) return;
  const std::string place = landing_place(dirfd, path, follow_last);
  if (g_trace) std::fprintf(stderr, "guard: %s(\"%s\") lands at %s\n", call, path, place.c_str());
  if (place.empty() || place == g_staging || place.starts_with(g_staging + "/")) return;
  std::fprintf(stderr, "unpacking wrote outside staging: %s(\"%s\") lands at %s\n", call, path,
               place.c_str());
  std::abort();
}

template <class F>
F next_call(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }

void on_step(orvel::InstallStep step) {
  if (step == orvel::InstallStep::kTempDirsCreated) {
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(g_root / "tmp", ec)) {
      if (entry.path().filename().native().starts_with("orvel-update-staging.")) {
        g_staging = fs::canonical(entry.path(), ec).native();
      }
    }
    if (g_staging.empty()) orvel::fuzz::require("no staging directory after kTempDirsCreated");
    g_guarding = true;
  } else if (step == orvel::InstallStep::kUnpacked) {
    g_guarding = false;
  }
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (writes(flags)) guard("open", AT_FDCWD, path, (flags & O_NOFOLLOW) == 0);
  static auto real = next_call<int (*)(const char*, int, ...)>("open");
  return real(path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (writes(flags)) guard("open64", AT_FDCWD, path, (flags & O_NOFOLLOW) == 0);
  static auto real = next_call<int (*)(const char*, int, ...)>("open64");
  return real(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, int));
    va_end(args);
  }
  if (writes(flags)) guard("openat", dirfd, path, (flags & O_NOFOLLOW) == 0);
  static auto real = next_call<int (*)(int, const char*, int, ...)>("openat");
  return real(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
  guard("creat", AT_FDCWD, path, true);
  static auto real = next_call<int (*)(const char*, mode_t)>("creat");
  return real(path, mode);
}

int mkdir(const char* path, mode_t mode) {
  guard("mkdir", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*, mode_t)>("mkdir");
  return real(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
  guard("mkdirat", dirfd, path, false);
  static auto real = next_call<int (*)(int, const char*, mode_t)>("mkdirat");
  return real(dirfd, path, mode);
}

int symlink(const char* target, const char* path) {
  guard("symlink", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*, const char*)>("symlink");
  return real(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
  guard("symlinkat", dirfd, path, false);
  static auto real = next_call<int (*)(const char*, int, const char*)>("symlinkat");
  return real(target, dirfd, path);
}

int link(const char* existing, const char* path) {
  guard("link (source)", AT_FDCWD, existing, false);
  guard("link", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*, const char*)>("link");
  return real(existing, path);
}

int linkat(int olddirfd, const char* existing, int newdirfd, const char* path, int flags) {
  guard("linkat (source)", olddirfd, existing, (flags & AT_SYMLINK_FOLLOW) != 0);
  guard("linkat", newdirfd, path, false);
  static auto real = next_call<int (*)(int, const char*, int, const char*, int)>("linkat");
  return real(olddirfd, existing, newdirfd, path, flags);
}

int rename(const char* from, const char* to) {
  guard("rename (source)", AT_FDCWD, from, false);
  guard("rename", AT_FDCWD, to, false);
  static auto real = next_call<int (*)(const char*, const char*)>("rename");
  return real(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
  guard("renameat (source)", fromfd, from, false);
  guard("renameat", tofd, to, false);
  static auto real = next_call<int (*)(int, const char*, int, const char*)>("renameat");
  return real(fromfd, from, tofd, to);
}

int unlink(const char* path) {
  guard("unlink", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*)>("unlink");
  return real(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
  guard("unlinkat", dirfd, path, false);
  static auto real = next_call<int (*)(int, const char*, int)>("unlinkat");
  return real(dirfd, path, flags);
}

int rmdir(const char* path) {
  guard("rmdir", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*)>("rmdir");
  return real(path);
}

int chmod(const char* path, mode_t mode) {
  guard("chmod", AT_FDCWD, path, true);
  static auto real = next_call<int (*)(const char*, mode_t)>("chmod");
  return real(path, mode);
}

int fchmodat(int dirfd, const char* path, mode_t mode, int flags) {
  guard("fchmodat", dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  static auto real = next_call<int (*)(int, const char*, mode_t, int)>("fchmodat");
  return real(dirfd, path, mode, flags);
}

int lchmod(const char* path, mode_t mode) {
  guard("lchmod", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*, mode_t)>("lchmod");
  return real(path, mode);
}

int chown(const char* path, uid_t owner, gid_t group) {
  guard("chown", AT_FDCWD, path, true);
  static auto real = next_call<int (*)(const char*, uid_t, gid_t)>("chown");
  return real(path, owner, group);
}

int lchown(const char* path, uid_t owner, gid_t group) {
  guard("lchown", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*, uid_t, gid_t)>("lchown");
  return real(path, owner, group);
}

int utimes(const char* path, const struct timeval times[2]) {
  guard("utimes", AT_FDCWD, path, true);
  static auto real = next_call<int (*)(const char*, const struct timeval*)>("utimes");
  return real(path, times);
}

int lutimes(const char* path, const struct timeval times[2]) {
  guard("lutimes", AT_FDCWD, path, false);
  static auto real = next_call<int (*)(const char*, const struct timeval*)>("lutimes");
  return real(path, times);
}

int utimensat(int dirfd, const char* path, const struct timespec times[2], int flags) {
  guard("utimensat", dirfd, path, (flags & AT_SYMLINK_NOFOLLOW) == 0);
  static auto real = next_call<int (*)(int, const char*, const struct timespec*, int)>("utimensat");
  return real(dirfd, path, times, flags);
}

int truncate(const char* path, off_t length) {
  guard("truncate", AT_FDCWD, path, true);
  static auto real = next_call<int (*)(const char*, off_t)>("truncate");
  return real(path, length);
}

size_t LLVMFuzzerMutate(std::uint8_t* data, size_t size, size_t max_size);

// The reader also takes an uncompressed tar. After each mutation the checksum of every tar header
// is made right again, so that mutated headers reach the unpacker instead of stopping at the
// checksum test.
size_t LLVMFuzzerCustomMutator(std::uint8_t* data, size_t size, size_t max_size, unsigned) {
  size = LLVMFuzzerMutate(data, size, max_size);
  constexpr std::size_t kBlock = 512;
  constexpr std::size_t kChecksum = 148;
  for (std::size_t offset = 0; offset + kBlock <= size; offset += kBlock) {
    std::uint8_t* header = data + offset;
    if (std::memcmp(header + 257, "ustar", 5) != 0) continue;
    std::memset(header + kChecksum, ' ', 8);
    unsigned sum = 0;
    for (std::size_t i = 0; i < kBlock; ++i) sum += header[i];
    char text[8];
    std::snprintf(text, sizeof text, "%06o", sum & 0777777u);
    std::memcpy(header + kChecksum, text, 7);  // six digits and a zero byte, then the space
  }
  return size;
}

int LLVMFuzzerInitialize(int*, char***) {
  // One scratch directory per process, under ORVEL_FUZZ_SCRATCH when set (scripts/fuzz.sh
  // points it at a directory it removes afterwards) and /dev/shm otherwise: memory is cheap to
  // sync, and the installer syncs the file system after each unpacking.
  const char* parent = std::getenv("ORVEL_FUZZ_SCRATCH");
  g_root = fs::path(parent != nullptr && *parent != '\0' ? parent : "/dev/shm") /
           ("orvel-fuzz-bundle-" + std::to_string(::getpid()));
  std::error_code ec;
  fs::create_directories(g_root, ec);
  g_root = fs::canonical(g_root, ec);
  if (ec) orvel::fuzz::require("cannot create " + g_root.string() + ": " + ec.message());
  g_trace = std::getenv("ORVEL_FUZZ_GUARD_TRACE") != nullptr;
  std::atexit(remove_root);
  __sanitizer_set_death_callback(remove_root);
  return 0;
}

int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  g_staging.clear();
  g_guarding = false;
  const std::string problem =
      orvel::fuzz::check_install_input(std::span<const std::uint8_t>(data, size), g_root, on_step);
  g_guarding = false;
  if (!problem.empty()) remove_root();
  orvel::fuzz::require(problem);
  return 0;
}

}  // extern "C"
