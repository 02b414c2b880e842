#include "update/bundle_installer.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "platform/process/own_environment.h"
#include "platform/process/spawn.h"
#include "support/deferred_library.h"
#include "support/unique_fd.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNotInBundle =
    "Orvel is not running from an application bundle, so it cannot replace itself";
constexpr std::string_view kNotSameMount =
    "temp directory is not on the same mount point as the app";
constexpr std::string_view kNotABundle = "the update archive does not hold an Orvel bundle";
constexpr std::string_view kAdministratorStepFailed = "Failed to move the new app into place";
constexpr std::string_view kRescued =
    "failed to install the update and to restore the previous app, which was left at ";
constexpr std::string_view kKeptThere = "; it will be kept there";
constexpr std::string_view kNotWritten = "could not write the new app to disk: ";

// Inside a backup directory: the old bundle, the bundle path it came from (written before it
// moves in, so the clean-up can tell whether it is the only copy), and the mark the rescue
// leaves when the user is told to find the old bundle there.
constexpr const char* kOldBundleName = "current_app";
constexpr const char* kBundleRecordName = "bundle_path";
constexpr const char* kKeptMarkName = "kept";
constexpr std::string_view kKeptMarkText =
    "Orvel could not put this previous app back after a failed update. It stays here until you "
    "remove this folder.\n";

// Programs are started by absolute path, never looked up through PATH.
constexpr const char* kTouchProgram = "/usr/bin/touch";

// How many symbolic links one path may pass through before it counts as a loop (the kernel's
// own limit).
constexpr int kMaxLinkHops = 40;

std::string system_text(int err) { return std::generic_category().message(err); }

bool is_permission_error(int err) { return err == EACCES || err == EPERM; }

// libarchive is opened by the first installation (see support/deferred_library.h).
struct ArchiveFunctions {
  decltype(&::archive_read_new) read_new = nullptr;
  decltype(&::archive_read_free) read_free = nullptr;
  decltype(&::archive_read_support_filter_gzip) read_support_filter_gzip = nullptr;
  decltype(&::archive_read_support_format_tar) read_support_format_tar = nullptr;
  decltype(&::archive_read_open_memory) read_open_memory = nullptr;
  decltype(&::archive_read_next_header) read_next_header = nullptr;
  decltype(&::archive_read_data_block) read_data_block = nullptr;
  decltype(&::archive_error_string) error_string = nullptr;
  decltype(&::archive_write_disk_new) write_disk_new = nullptr;
  decltype(&::archive_write_disk_set_options) write_disk_set_options = nullptr;
  decltype(&::archive_write_header) write_header = nullptr;
  decltype(&::archive_write_data_block) write_data_block = nullptr;
  decltype(&::archive_write_finish_entry) write_finish_entry = nullptr;
  decltype(&::archive_write_close) write_close = nullptr;
  decltype(&::archive_write_free) write_free = nullptr;
  decltype(&::archive_entry_pathname) entry_pathname = nullptr;
  decltype(&::archive_entry_hardlink) entry_hardlink = nullptr;
  decltype(&::archive_entry_set_hardlink) entry_set_hardlink = nullptr;
  decltype(&::archive_entry_filetype) entry_filetype = nullptr;
  decltype(&::archive_entry_symlink) entry_symlink = nullptr;
  decltype(&::archive_entry_perm) entry_perm = nullptr;
  decltype(&::archive_entry_set_perm) entry_set_perm = nullptr;
  decltype(&::archive_entry_set_pathname) entry_set_pathname = nullptr;
  decltype(&::archive_entry_size) entry_size = nullptr;
};

Result<ArchiveFunctions> bind_archive() {
  auto loaded = load_functions<ArchiveFunctions>(
      ORVEL_ARCHIVE_SONAME, [](FunctionBinder& bind, ArchiveFunctions& f) {
        bind("archive_read_new", f.read_new);
        bind("archive_read_free", f.read_free);
        bind("archive_read_support_filter_gzip", f.read_support_filter_gzip);
        bind("archive_read_support_format_tar", f.read_support_format_tar);
        bind("archive_read_open_memory", f.read_open_memory);
        bind("archive_read_next_header", f.read_next_header);
        bind("archive_read_data_block", f.read_data_block);
        bind("archive_error_string", f.error_string);
        bind("archive_write_disk_new", f.write_disk_new);
        bind("archive_write_disk_set_options", f.write_disk_set_options);
        bind("archive_write_header", f.write_header);
        bind("archive_write_data_block", f.write_data_block);
        bind("archive_write_finish_entry", f.write_finish_entry);
        bind("archive_write_close", f.write_close);
        bind("archive_write_free", f.write_free);
        bind("archive_entry_pathname", f.entry_pathname);
        bind("archive_entry_hardlink", f.entry_hardlink);
        bind("archive_entry_set_hardlink", f.entry_set_hardlink);
        bind("archive_entry_filetype", f.entry_filetype);
        bind("archive_entry_symlink", f.entry_symlink);
        bind("archive_entry_perm", f.entry_perm);
        bind("archive_entry_set_perm", f.entry_set_perm);
        bind("archive_entry_set_pathname", f.entry_set_pathname);
        bind("archive_entry_size", f.entry_size);
      });
  return loaded;
}

const Result<ArchiveFunctions>& archive_library() {
  static const Result<ArchiveFunctions> functions = bind_archive();
  return functions;
}

// Only ever called once archive_library() has succeeded.
const ArchiveFunctions& libarchive() { return *archive_library(); }

struct ArchiveReadFree {
  void operator()(archive* a) const { libarchive().read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { libarchive().write_free(a); }
};
using ArchiveReader = std::unique_ptr<archive, ArchiveReadFree>;
using ArchiveWriter = std::unique_ptr<archive, ArchiveWriteFree>;

// A private directory that is removed with everything in it unless it has to be kept.
class TempDir {
 public:
  explicit TempDir(fs::path path) : path_(std::move(path)) {}
  TempDir(TempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() { remove(); }

  const fs::path& path() const { return path_; }
  void keep() { path_.clear(); }
  void remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  fs::path path_;
};

Result<TempDir> make_temp_dir(const fs::path& parent, std::string_view prefix) {
  std::string pattern = (parent / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) return fail(system_text(errno));
  return TempDir(fs::path(pattern));
}

bool path_exists(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Flushes a directory so that renames inside it survive a crash.
void sync_directory(const fs::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() >= 0) ::fsync(fd.get());
}

// Writes `text` to a new file and to disk. A file that could not be written whole is treated
// by the clean-up as no record at all, which keeps the directory.
void write_small_file(const fs::path& path, std::string_view text) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return;
  if (::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size())) {
    ::fsync(fd.get());
  }
}

std::optional<std::string> read_small_file(const fs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > 65536) return std::nullopt;
  }
  return text;
}

bool is_real_directory(const fs::path& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// True when a working directory holds a bundle that exists nowhere else: one the rescue kept,
// or one whose bundle path is empty because an installation or a roll-back was killed between
// its two moves. A directory with an old bundle but no readable record of where it came from
// is one of those too, as far as anyone can tell (older releases wrote no record).
bool holds_only_copy(const fs::path& folder) {
  if (path_exists(folder / kKeptMarkName)) return true;
  if (!is_real_directory(folder / kOldBundleName)) return false;
  std::optional<std::string> recorded = read_small_file(folder / kBundleRecordName);
  if (!recorded || recorded->empty() || recorded->front() != '/') return true;
  return !path_exists(*recorded);
}

// True when `path` is `folder` or lies inside it; both are absolute and free of links.
bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto [in_folder, in_path] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return in_folder == folder.end();
}

// Runs argv (argv[0] an absolute path) with the inherited environment and waits for it.
Result<int> run_and_wait(const std::vector<std::string>& argv) {
  SpawnRequest request;
  request.program = argv.at(0);
  request.arguments = argv;
  request.environment = inherited_environment();
  Result<pid_t> pid = spawn_process(request);
  if (!pid) return std::unexpected(pid.error());
  return wait_for_process(*pid);
}

std::vector<std::string> split_path(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

std::string join_path(const std::vector<std::string>& parts, std::size_t from = 0) {
  std::string joined;
  for (std::size_t i = from; i < parts.size(); ++i) {
    if (!joined.empty()) joined += '/';
    joined += parts[i];
  }
  return joined;
}

// An entry's path split into its top-level directory and the rest, the path inside the bundle.
struct EntryPath {
  std::string top;
  std::vector<std::string> inside;
};

Result<EntryPath> entry_path(const char* name) {
  if (name == nullptr || *name == '\0') return fail("the update archive contains an unnamed entry");
  std::string_view text(name);
  if (text.front() == '/')
    return fail("the update archive contains an absolute path: " + std::string(text));
  std::vector<std::string> parts = split_path(text);
  for (const std::string& part : parts) {
    if (part == "..") {
      return fail("the update archive contains a path that leads upwards: " + std::string(text));
    }
  }
  EntryPath result;
  if (parts.empty()) return result;
  result.top = parts.front();
  result.inside.assign(parts.begin() + 1, parts.end());
  return result;
}

std::string link_escape_text(std::string_view name, std::string_view target) {
  return "the update archive contains a link that leads outside the app: " + std::string(name) +
         " -> " + std::string(target);
}

// Resolves a symbolic link's target by its text alone, from the directory that holds the link.
// Catches absolute targets and targets that climb above the bundle.
bool link_text_stays_inside(const std::vector<std::string>& link_inside, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string> stack(link_inside.begin(), link_inside.end() - 1);
  for (const std::string& part : split_path(target)) {
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
    } else {
      stack.push_back(part);
    }
  }
  return true;
}

// Resolves a link the way the kernel will, through the links already unpacked: links that each
// look harmless can still lead out together (a link to the bundle's top followed by "..").
bool link_resolves_inside(const fs::path& root, const std::vector<std::string>& link_inside) {
  std::vector<std::string> stack(link_inside.begin(), link_inside.end() - 1);
  std::vector<std::string> pending{link_inside.back()};
  int hops = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.erase(pending.begin());
    if (part == "..") {
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    fs::path here = root / join_path(stack) / part;
    struct stat st;
    if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      if (++hops > kMaxLinkHops) return false;
      std::error_code ec;
      fs::path target = fs::read_symlink(here, ec);
      if (ec || target.empty() || target.is_absolute()) return false;
      std::vector<std::string> parts = split_path(target.native());
      pending.insert(pending.begin(), parts.begin(), parts.end());
    } else {
      // A real directory or file, or nothing: then nothing can redirect the rest of the path.
      stack.push_back(std::move(part));
    }
  }
  return true;
}

// True when no directory on the way to root/inside is a symbolic link.
bool has_no_link_on_the_way(const fs::path& root, const std::vector<std::string>& inside) {
  fs::path here = root;
  for (std::size_t i = 0; i + 1 < inside.size(); ++i) {
    here /= inside[i];
    struct stat st;
    if (::lstat(here.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return false;
  }
  return true;
}

std::string reader_text(archive* a) {
  const char* text = libarchive().error_string(a);
  return text != nullptr ? text : "the update archive could not be read";
}

void notify(const InstallerOptions& options, InstallStep step) {
  if (options.on_step) options.on_step(step);
}

// Opens the archive for reading from memory, as gzip-compressed tar alone, and sets the
// writer up to refuse links and ".." on the way to what it writes.
Result<void> open_for_unpacking(archive* reader, archive* writer,
                                std::span<const std::uint8_t> data) {
  libarchive().read_support_filter_gzip(reader);
  libarchive().read_support_format_tar(reader);
  if (libarchive().read_open_memory(reader, data.data(), data.size()) != ARCHIVE_OK) {
    return fail(reader_text(reader));
  }
  // Owners are not restored: the new bundle belongs to whoever installs it.
  libarchive().write_disk_set_options(writer, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                  ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                  ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  return {};
}

// Lets an entry in only as a file, a directory, a symbolic link whose text stays inside the
// bundle, or a hard link to another entry below the same top reached through no link; a hard
// link is pointed at its target in staging.
Result<void> admit_entry(archive_entry* entry, const char* name,
                         const std::vector<std::string>& inside, const std::string& top,
                         const fs::path& staging) {
  if (const char* hardlink = libarchive().entry_hardlink(entry); hardlink != nullptr) {
    Result<EntryPath> target = entry_path(hardlink);
    if (!target) return std::unexpected(target.error());
    if (target->inside.empty() || target->top != top ||
        !has_no_link_on_the_way(staging, target->inside)) {
      return fail(link_escape_text(name, hardlink));
    }
    libarchive().entry_set_hardlink(entry, (staging / join_path(target->inside)).c_str());
    return {};
  }
  switch (libarchive().entry_filetype(entry)) {
    case AE_IFREG:
    case AE_IFDIR:
      return {};
    case AE_IFLNK: {
      const char* target = libarchive().entry_symlink(entry);
      if (target == nullptr || !link_text_stays_inside(inside, target)) {
        return fail(link_escape_text(name, target != nullptr ? target : ""));
      }
      return {};
    }
    default:
      return fail("the update archive contains an entry that is not a file, directory or link: " +
                  std::string(name));
  }
}

// Writes an admitted entry, with its data, to `destination` in staging.
Result<void> write_entry(archive* reader, archive* writer, archive_entry* entry,
                         const fs::path& destination) {
  // The writer keeps set-user-ID and set-group-ID bits whenever the entry's owner is the
  // installing user (always so for root); nothing in a bundle needs them.
  libarchive().entry_set_perm(
      entry, libarchive().entry_perm(entry) & ~static_cast<mode_t>(S_ISUID | S_ISGID));
  libarchive().entry_set_pathname(entry, destination.c_str());
  if (libarchive().write_header(writer, entry) < ARCHIVE_WARN) {
    return fail(reader_text(writer));
  }
  if (libarchive().entry_size(entry) > 0) {
    for (;;) {
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = libarchive().read_data_block(reader, &block, &size, &offset);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return fail(reader_text(reader));
      if (libarchive().write_data_block(writer, block, size, offset) < ARCHIVE_WARN) {
        return fail(reader_text(writer));
      }
    }
  }
  if (libarchive().write_finish_entry(writer) < ARCHIVE_WARN) {
    return fail(reader_text(writer));
  }
  return {};
}

// Every link in the unpacked tree leads to a place inside it, by its text and through the links
// on its way. Every link is resolved, not only those the archive announced as links: a hard
// link to a symbolic link is a second copy of that link at another depth of the tree.
Result<void> check_links_stay_inside(const fs::path& staging, const std::string& top) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    std::vector<std::string> link = split_path(it->path().lexically_relative(staging).native());
    std::error_code read_error;
    fs::path target = fs::read_symlink(it->path(), read_error);
    if (read_error || !link_text_stays_inside(link, target.native()) ||
        !link_resolves_inside(staging, link)) {
      return fail(link_escape_text(top + "/" + join_path(link), target.native()));
    }
  }
  if (ec) return fail(ec.message());
  return {};
}

// Unpacks the archive into staging, dropping each entry's first path component. Nothing here
// writes outside staging: paths are checked before they reach the writer, the writer itself
// refuses to follow links and "..", and every link is resolved once everything is unpacked.
Result<void> unpack_archive(std::span<const std::uint8_t> data, const fs::path& staging,
                            const InstallerOptions& options) {
  if (const auto& loaded = archive_library(); !loaded) {
    return std::unexpected(loaded.error());
  }
  ArchiveReader reader(libarchive().read_new());
  ArchiveWriter writer(libarchive().write_disk_new());
  if (!reader || !writer) return fail(system_text(ENOMEM));
  if (Result<void> opened = open_for_unpacking(reader.get(), writer.get(), data); !opened) {
    return std::unexpected(opened.error());
  }

  std::optional<std::string> top;
  bool installed_anything = false;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = libarchive().read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(reader_text(reader.get()));

    const char* name = libarchive().entry_pathname(entry);
    Result<EntryPath> path = entry_path(name);
    if (!path) return std::unexpected(path.error());
    if (path->top.empty()) continue;
    if (!top) top = path->top;
    if (*top != path->top) {
      return fail("the update archive holds more than one top-level directory: " + *top + " and " +
                  path->top);
    }
    // The top-level directory itself becomes staging, whose mode is set afterwards; a file
    // directly at the top has no place in the bundle.
    if (path->inside.empty()) continue;

    if (Result<void> admitted = admit_entry(entry, name, path->inside, *top, staging); !admitted) {
      return std::unexpected(admitted.error());
    }
    if (Result<void> written =
            write_entry(reader.get(), writer.get(), entry, staging / join_path(path->inside));
        !written) {
      return std::unexpected(written.error());
    }
    installed_anything = true;
    notify(options, InstallStep::kEntryUnpacked);
  }
  // Closing applies the permissions and times of directories, which the writer defers.
  if (libarchive().write_close(writer.get()) < ARCHIVE_WARN) return fail(reader_text(writer.get()));
  if (!installed_anything) return fail("the update archive holds no app");
  return check_links_stay_inside(staging, *top);
}

// The restart starts Contents/MacOS/<name>, which loads the program library beside it; a tree
// without either would leave nothing to run.
Result<void> check_new_bundle(const fs::path& staging, const std::string& executable_name,
                              const std::string& program_library) {
  struct stat st;
  const fs::path exe = staging / "Contents" / "MacOS" / executable_name;
  if (executable_name.empty() || executable_name.find('/') != std::string::npos ||
      ::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0) {
    return fail(std::string(kNotABundle));
  }
  if (!program_library.empty()) {
    const fs::path library = staging / "Contents" / "MacOS" / program_library;
    if (program_library.find('/') != std::string::npos || ::lstat(library.c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode)) {
      return fail(std::string(kNotABundle));
    }
  }
  return {};
}

// The new bundle takes the old one's owner and permissions, and nothing in it may be changed
// by the group or others: a shared bundle is run by every user, and by root.
Result<void> fit_to_old_bundle(const fs::path& staging, const struct stat& old_bundle) {
  const bool as_root = ::geteuid() == 0;
  auto fit = [&](const fs::path& path, bool top) -> Result<void> {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return fail(system_text(errno));
    if (as_root && (st.st_uid != old_bundle.st_uid || st.st_gid != old_bundle.st_gid) &&
        ::lchown(path.c_str(), old_bundle.st_uid, old_bundle.st_gid) != 0) {
      return fail(system_text(errno));
    }
    if (S_ISLNK(st.st_mode)) return {};
    mode_t mode = top ? (old_bundle.st_mode & 07755) | S_IRWXU : st.st_mode & 07777;
    mode &= ~static_cast<mode_t>(S_IWGRP | S_IWOTH | S_ISUID | S_ISGID);
    if (::chmod(path.c_str(), mode) != 0) return fail(system_text(errno));
    return {};
  };
  if (Result<void> done = fit(staging, true); !done) return done;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(staging, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (Result<void> done = fit(it->path(), false); !done) return done;
  }
  if (ec) return fail(ec.message());
  return {};
}

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  std::vector<char> buffer(16384);
  passwd entry;
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

// Moves the old bundle out of the backup to where the user can find it. Returns where it is now.
fs::path rescue_old_bundle(const fs::path& old_bundle, const fs::path& bundle,
                           const PathOperation& move) {
  fs::path name = bundle.stem();
  name += " (previous version)";
  name += bundle.extension();
  for (const fs::path& dir : {bundle.parent_path(), home_directory()}) {
    if (dir.empty()) continue;
    fs::path destination = dir / name;
    if (path_exists(destination)) continue;
    if (move(old_bundle, destination) == 0) return destination;
  }
  return old_bundle;
}

// "/a/b/" and "/a/b" name the same bundle; its name and parent are needed later.
fs::path normalised_bundle_path(const fs::path& bundle) {
  std::error_code ec;
  fs::path path = fs::absolute(bundle, ec).lexically_normal();
  if (!path.has_filename() && path.has_parent_path()) path = path.parent_path();
  return path;
}

}  // namespace

std::string_view install_step_name(InstallStep step) {
  switch (step) {
    case InstallStep::kStarted:
      return "started";
    case InstallStep::kTempDirsCreated:
      return "temp-dirs-created";
    case InstallStep::kEntryUnpacked:
      return "entry-unpacked";
    case InstallStep::kUnpacked:
      return "unpacked";
    case InstallStep::kExchanged:
      return "exchanged";
    case InstallStep::kOldBundleMovedAway:
      return "old-bundle-moved-away";
    case InstallStep::kFinished:
      return "finished";
  }
  return "unknown";
}

Result<void> unpack_update_archive(std::span<const std::uint8_t> archive, const fs::path& staging,
                                   const InstallerOptions& options) {
  return unpack_archive(archive, staging, options);
}

Result<void> check_unpacked_bundle(const fs::path& staging, const InstallerOptions& options) {
  return check_new_bundle(staging, options.executable_name, options.program_library);
}

Result<fs::path> bundle_path_from_executable(const fs::path& exe) {
  std::error_code ec;
  fs::path dir = fs::absolute(exe, ec).lexically_normal().parent_path();
  if (ec) return fail(ec.message());
  // Only an executable directly in Contents/MacOS lies in a bundle; a looser test on the text
  // could pick a directory that is not a bundle at all and replace it.
  if (dir.filename() != "MacOS" || dir.parent_path().filename() != "Contents") {
    return fail(std::string(kNotInBundle));
  }
  fs::path bundle = dir.parent_path().parent_path();
  if (bundle == bundle.root_path() || !bundle.has_filename()) {
    return fail(std::string(kNotInBundle));
  }
  return bundle;
}

int exchange_paths(const fs::path& a, const fs::path& b) {
#if defined(__APPLE__)
  return ::renamex_np(a.c_str(), b.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#elif defined(__linux__)
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
#else
  (void)a;
  (void)b;
  return ENOSYS;
#endif
}

int move_path(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// Where this user may not change the bundle's folder, root installs the same release on its
// own; nothing of this process's making reaches it.
Result<InstalledUpdate> hand_to_administrator(const fs::path& bundle,
                                              const InstallerOptions& options) {
  if (!options.install_as_administrator) return fail(std::string(kAdministratorStepFailed));
  if (Result<void> ran = options.install_as_administrator(); !ran) {
    return std::unexpected(ran.error());
  }
  sync_directory(bundle.parent_path());
  notify(options, InstallStep::kExchanged);
  notify(options, InstallStep::kFinished);
  return InstalledUpdate{};
}

// The folder for the temporary directories, by its real path and on the bundle's device: every
// move of the installation must be a rename on one file system.
Result<fs::path> work_dir_beside(const fs::path& bundle, const struct stat& bundle_stat,
                                 const InstallerOptions& options) {
  fs::path work;
  std::error_code ec;
  struct stat dir_stat;
  if (!options.work_dir.empty()) {
    work = options.work_dir;
  } else if (fs::path temp = fs::temp_directory_path(ec);
             !ec && ::stat(temp.c_str(), &dir_stat) == 0 && dir_stat.st_dev == bundle_stat.st_dev) {
    work = temp;
  } else if (::stat(bundle.parent_path().c_str(), &dir_stat) == 0 &&
             dir_stat.st_dev == bundle_stat.st_dev) {
    work = bundle.parent_path();
  } else {
    return fail(std::string(kNotSameMount));
  }
  if (::stat(work.c_str(), &dir_stat) != 0 || dir_stat.st_dev != bundle_stat.st_dev) {
    return fail(std::string(kNotSameMount));
  }
  // The archive writer refuses paths through links, so it must see the directory's real path
  // (on some systems the temporary directory is reached through a link).
  work = fs::canonical(work, ec);
  if (ec) return fail(ec.message());
  return work;
}

// Unpacks the new bundle into staging, checks that it can run, fits it to the old bundle and
// writes it out to the disk. The old bundle is not touched here: any failure stops the
// installation with it whole.
Result<void> stage_new_bundle(std::span<const std::uint8_t> archive, const fs::path& staging,
                              const struct stat& bundle_stat, const InstallerOptions& options) {
  if (Result<void> unpacked = unpack_archive(archive, staging, options); !unpacked) {
    return std::unexpected(unpacked.error());
  }
  if (Result<void> checked =
          check_new_bundle(staging, options.executable_name, options.program_library);
      !checked) {
    return std::unexpected(checked.error());
  }
  if (Result<void> fitted = fit_to_old_bundle(staging, bundle_stat); !fitted) {
    return std::unexpected(fitted.error());
  }
  // A write-back error here would leave a new bundle with holes after a power loss; the old
  // bundle has not been touched yet, so the installation stops.
  const SyncOperation sync = options.sync ? options.sync : SyncOperation(sync_tree);
  if (int err = sync(staging); err != 0) {
    return fail(std::string(kNotWritten) + system_text(err));
  }
  return {};
}

// When the bundle path ends up empty with the old bundle still in the backup, rescue it and
// keep the backup if the rescue failed too: the user is told to run it from there, and the
// mark keeps the clean-up of later update checks away from it. Always a failure.
std::unexpected<Error> rescue_emptied_bundle(const fs::path& old_in_backup, const fs::path& bundle,
                                             TempDir& backup, const PathOperation& move) {
  fs::path left_at = rescue_old_bundle(old_in_backup, bundle, move);
  if (left_at != old_in_backup) return fail(std::string(kRescued) + left_at.string());
  write_small_file(backup.path() / kKeptMarkName, kKeptMarkText);
  backup.keep();
  return fail(std::string(kRescued) + left_at.string() + std::string(kKeptThere));
}

// How the new bundle took the old one's place.
enum class Placement {
  Swapped,             // exchanged in one step: the old bundle is now in staging
  Moved,               // the old bundle moved to the backup, then the new one to its place
  NeedsAdministrator,  // this user may not change the bundle's folder; the old bundle is there
};

// Puts the staged bundle at the bundle path: by one exchange where the file system swaps
// directories, otherwise by two moves. Whatever fails, the old bundle stays at the bundle path
// or is rescued back to it; a failure is only returned once that has been tried.
Result<Placement> put_in_place(const fs::path& staging, const fs::path& bundle, TempDir& backup,
                               const fs::path& old_in_backup, const PathOperation& exchange,
                               const PathOperation& move, const InstallerOptions& options) {
  int err = exchange(staging, bundle);
  if (err == 0) return Placement::Swapped;
  if (is_permission_error(err)) return Placement::NeedsAdministrator;
  // The file system cannot swap directories. The bundle path is empty between the two renames
  // below; only the (normally empty) step hook runs in between, so the gap lasts about as long
  // as one system call. A kill inside it leaves the old bundle whole in the backup, with the
  // record that tells the clean-up it is the only copy.
  write_small_file(backup.path() / kBundleRecordName, bundle.native());
  err = move(bundle, old_in_backup);
  if (err != 0) {
    if (is_permission_error(err)) return Placement::NeedsAdministrator;
    return fail(system_text(err));
  }
  notify(options, InstallStep::kOldBundleMovedAway);
  err = move(staging, bundle);
  if (err == 0) return Placement::Moved;
  if (move(old_in_backup, bundle) != 0)
    return rescue_emptied_bundle(old_in_backup, bundle, backup, move);
  if (!is_permission_error(err)) return fail(system_text(err));
  return Placement::NeedsAdministrator;
}

// The old release, kept for a rollback: after a swap it is the staging directory itself; after
// the moves it is in the backup. The directory that holds it is no longer removed.
InstalledUpdate keep_previous_release(Placement placement, TempDir& staging, TempDir& backup,
                                      const fs::path& old_in_backup) {
  InstalledUpdate installed;
  if (placement == Placement::Swapped) {
    installed.previous_bundle = staging.path();
    installed.previous_dir = staging.path();
    staging.keep();
  } else {
    installed.previous_bundle = old_in_backup;
    installed.previous_dir = backup.path();
    backup.keep();
  }
  return installed;
}

}  // namespace

Result<InstalledUpdate> install_update_bundle(std::span<const std::uint8_t> archive,
                                              const fs::path& bundle_in,
                                              const InstallerOptions& options) {
  const PathOperation exchange =
      options.exchange ? options.exchange : PathOperation(exchange_paths);
  const PathOperation move = options.move ? options.move : PathOperation(move_path);
  const fs::path bundle = normalised_bundle_path(bundle_in);

  struct stat bundle_stat;
  if (::stat(bundle.c_str(), &bundle_stat) != 0) return fail(system_text(errno));
  notify(options, InstallStep::kStarted);

  const Result<fs::path> work = work_dir_beside(bundle, bundle_stat, options);
  if (!work) return std::unexpected(work.error());
  Result<TempDir> backup = make_temp_dir(*work, "orvel-update-backup.");
  if (!backup && is_permission_error(errno)) return hand_to_administrator(bundle, options);
  if (!backup) return std::unexpected(backup.error());
  Result<TempDir> staging = make_temp_dir(*work, "orvel-update-staging.");
  if (!staging) return std::unexpected(staging.error());
  notify(options, InstallStep::kTempDirsCreated);

  if (Result<void> staged = stage_new_bundle(archive, staging->path(), bundle_stat, options);
      !staged) {
    return std::unexpected(staged.error());
  }
  notify(options, InstallStep::kUnpacked);

  const fs::path old_in_backup = backup->path() / kOldBundleName;
  const Result<Placement> placed =
      put_in_place(staging->path(), bundle, *backup, old_in_backup, exchange, move, options);
  if (!placed) return std::unexpected(placed.error());
  if (*placed == Placement::NeedsAdministrator) {
    // Nothing this process unpacked is handed on: its directories go before root starts.
    backup->remove();
    staging->remove();
    return hand_to_administrator(bundle, options);
  }
  sync_directory(bundle.parent_path());
  notify(options, InstallStep::kExchanged);

  // Tells the desktop that the bundle changed; whether touch works does not matter.
  (void)run_and_wait({kTouchProgram, bundle.string()});
  InstalledUpdate installed;
  if (options.keep_previous) {
    installed = keep_previous_release(*placed, *staging, *backup, old_in_backup);
  }
  backup->remove();
  staging->remove();
  sync_directory(*work);
  notify(options, InstallStep::kFinished);
  return installed;
}

Result<void> roll_back_update(const fs::path& bundle_in, const InstalledUpdate& installed) {
  const fs::path bundle = normalised_bundle_path(bundle_in);
  if (installed.previous_bundle.empty() || !path_exists(installed.previous_bundle)) {
    return fail("the previous release is no longer there");
  }
  int err = exchange_paths(installed.previous_bundle, bundle);
  if (err != 0) {
    // No swap on this file system: move the failed release aside first.
    const fs::path failed = installed.previous_dir / "failed_app";
    err = move_path(bundle, failed);
    if (err == 0) err = move_path(installed.previous_bundle, bundle);
    if (err != 0) {
      if (!path_exists(bundle)) move_path(failed, bundle);
      return fail(system_text(err));
    }
  }
  sync_directory(bundle.parent_path());
  discard_previous(installed);
  return {};
}

void discard_previous(const InstalledUpdate& installed) {
  if (installed.previous_dir.empty()) return;
  std::error_code ignored;
  fs::remove_all(installed.previous_dir, ignored);
}

int sync_tree(const fs::path& dir) {
#ifdef __linux__
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  return ::syncfs(fd.get()) == 0 ? 0 : errno;
#else
  (void)dir;
  ::sync();
  return 0;
#endif
}

std::vector<fs::path> remove_stale_update_dirs(const fs::path& dir, std::chrono::seconds max_age,
                                               const fs::path& running_executable) {
  std::vector<fs::path> removed;
  std::error_code ec;
  const auto now = std::chrono::system_clock::now();
  // Compared without links on either side: the temporary directory may be reached through one.
  fs::path running = fs::weakly_canonical(running_executable, ec);
  if (ec) running = running_executable;
  fs::path real_dir = fs::canonical(dir, ec);
  if (ec) real_dir = dir;
  ec.clear();
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const fs::path& path = it->path();
    if (!path.filename().native().starts_with("orvel-update-")) continue;
    struct stat st;
    // Only real directories of this user: never follow a link, never touch another user's.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      continue;
    }
    const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (now - changed <= max_age) continue;
    if (!running.empty() && lies_inside(running, real_dir / path.filename())) continue;
    if (holds_only_copy(path)) continue;
    std::error_code remove_error;
    fs::remove_all(path, remove_error);
    if (!remove_error) removed.push_back(path);
  }
  return removed;
}

}  // namespace orvel
