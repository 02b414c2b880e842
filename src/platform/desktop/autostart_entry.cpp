#include "platform/desktop/autostart_entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>

#include "support/unique_fd.h"
#include "support/utf8.h"

namespace orvel {
namespace {

// An entry larger than this is not one a desktop wrote; reading stops there.
constexpr std::size_t kMaxEntrySize = 64 * 1024;

std::string system_error(int error) { return std::strerror(error); }

bool has_control_character(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A value of type string or localestring: only the backslash needs its escape once control
// characters are kept out.
std::string escape_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// One argument of Exec quoted the way desktop entries quote it: in double quotes when it
// holds a reserved character, with ", `, $ and \ escaped inside; % is doubled everywhere, as a
// single one would start a field code.
std::string exec_argument(std::string_view argument) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = argument.find_first_of(reserved) != std::string_view::npos;
  std::string out;
  if (quote) out += '"';
  for (char c : argument) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
  }
  if (quote) out += '"';
  // The string escapes of the key file apply on top of the quoting.
  return escape_value(out);
}

Result<void> check_text(std::string_view what, std::string_view text) {
  if (!is_valid_utf8(text) || has_control_character(text)) {
    return fail("the " + std::string(what) + " cannot be written in a desktop entry");
  }
  return {};
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

std::string join(const std::string& folder, const std::string& file_name) {
  return folder.ends_with('/') ? folder + file_name : folder + "/" + file_name;
}

// Creates the folder and any missing parent, each with mode 0700 as the base directory rules
// ask; folders that exist (or links to them) are used as they are.
Result<void> make_folders(const std::string& folder) {
  for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
    const std::string prefix = folder.substr(0, end);
    struct stat info {};
    if (!prefix.empty() && ::stat(prefix.c_str(), &info) != 0) {
      if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST) {
        return fail("cannot create the folder " + prefix + ": " + system_error(errno));
      }
    }
    if (end == std::string::npos) return {};
  }
}

// Whether the entry's place holds something that is not a regular file of its own; an error
// says what and that it stays.
Result<bool> entry_in_place(int folder_fd, const std::string& path, const std::string& file_name) {
  struct stat info {};
  if (::fstatat(folder_fd, file_name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail("cannot look at " + path + ": " + system_error(errno));
  }
  if (S_ISLNK(info.st_mode)) {
    return fail(path + " is a symbolic link; it was left as it is");
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(path + " is not a regular file; it was left as it is");
  }
  return true;
}

Result<UniqueFd> open_folder(const std::string& folder) {
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail("cannot open the folder " + folder + ": " + system_error(errno));
  return fd;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::string random_suffix() {
  std::random_device random;
  std::uniform_int_distribution<unsigned> digit(0, 35);
  constexpr std::string_view digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string suffix;
  for (int i = 0; i < 8; ++i) suffix += digits[digit(random)];
  return suffix;
}

}  // namespace

AutostartEnvironment autostart_environment_from_process() {
  AutostartEnvironment environment;
  if (const char* value = std::getenv("XDG_CONFIG_HOME")) environment.xdg_config_home = value;
  if (const char* value = std::getenv("HOME")) environment.home = value;
  return environment;
}

Result<std::string> autostart_folder(const AutostartEnvironment& environment) {
  auto absolute = [](const std::optional<std::string>& path) {
    return path && path->starts_with('/');
  };
  auto below = [](std::string base, std::string_view rest) {
    while (base.size() > 1 && base.ends_with('/')) base.pop_back();
    return (base == "/" ? std::string() : base) + "/" + std::string(rest);
  };
  if (absolute(environment.xdg_config_home)) {
    return below(*environment.xdg_config_home, "autostart");
  }
  if (absolute(environment.home)) return below(*environment.home, ".config/autostart");
  return fail("neither XDG_CONFIG_HOME nor HOME names a folder");
}

Result<std::string> autostart_entry_text(const AutostartEntry& entry) {
  if (!entry.executable.starts_with('/')) {
    return fail("the program's path " + entry.executable + " is not absolute");
  }
  const std::array<std::pair<std::string_view, std::string_view>, 5> texts{{
      {"program's path", entry.executable},
      {"option", entry.option},
      {"name", entry.name},
      {"comment", entry.comment},
      {"icon name", entry.icon},
  }};
  for (const auto& [what, text] : texts) {
    if (auto checked = check_text(what, text); !checked) return std::unexpected(checked.error());
  }
  std::string exec = exec_argument(entry.executable);
  if (!entry.option.empty()) exec += " " + exec_argument(entry.option);
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Version=1.4\n"
         "Name=" +
         escape_value(entry.name) + "\nComment=" + escape_value(entry.comment) +
         "\nIcon=" + escape_value(entry.icon) + "\nTryExec=" + escape_value(entry.executable) +
         "\nExec=" + exec + "\nTerminal=false\n";
}

bool autostart_entry_active(std::string_view text) {
  bool in_main_group = false;
  bool has_main_group = false;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.starts_with('[')) {
      in_main_group = line == "[Desktop Entry]";
      has_main_group = has_main_group || in_main_group;
      continue;
    }
    const std::size_t equals = line.find('=');
    if (!in_main_group || equals == std::string_view::npos) continue;
    const std::string_view key = trim(line.substr(0, equals));
    const std::string_view value = trim(line.substr(equals + 1));
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  // Without its group the file is no entry a session would start.
  return has_main_group;
}

bool autostart_entry_present(const std::string& folder, const std::string& file_name) {
  // O_NONBLOCK: a FIFO put in the entry's place must not hold the menu up.
  UniqueFd fd(
      ::open(join(folder, file_name).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!fd || ::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::string text;
  std::array<char, 4096> buffer{};
  while (text.size() < kMaxEntrySize) {
    const ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    if (got == 0) break;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
  return autostart_entry_active(text);
}

Result<void> write_autostart_entry(const std::string& folder, const std::string& file_name,
                                   std::string_view text) {
  const std::string path = join(folder, file_name);
  if (auto made = make_folders(folder); !made) return made;
  auto folder_fd = open_folder(folder);
  if (!folder_fd) return std::unexpected(folder_fd.error());
  if (auto there = entry_in_place(folder_fd->get(), path, file_name); !there) {
    return std::unexpected(there.error());
  }
  // A hidden name that does not end in ".desktop": no session takes it for an entry.
  std::string temporary;
  UniqueFd fd;
  int open_error = EEXIST;
  for (int attempt = 0; attempt < 16 && !fd && open_error == EEXIST; ++attempt) {
    temporary = "." + file_name + "." + random_suffix();
    fd.reset(::openat(folder_fd->get(), temporary.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    open_error = fd ? 0 : errno;
  }
  if (!fd) return fail("cannot write in " + folder + ": " + system_error(open_error));
  auto discard = [&] { ::unlinkat(folder_fd->get(), temporary.c_str(), 0); };
  auto written = write_all(fd.get(), text);
  if (written && ::fsync(fd.get()) != 0) written = fail(system_error(errno));
  if (written && ::close(fd.release()) != 0) written = fail(system_error(errno));
  if (!written) {
    discard();
    return fail("cannot write in " + folder + ": " + written.error().message);
  }
  // Looked at again just before the rename, which never follows a link itself: a link that
  // arrived meanwhile is still refused rather than replaced.
  if (auto there = entry_in_place(folder_fd->get(), path, file_name); !there) {
    discard();
    return std::unexpected(there.error());
  }
  if (::renameat(folder_fd->get(), temporary.c_str(), folder_fd->get(), file_name.c_str()) != 0) {
    const int error = errno;
    discard();
    return fail("cannot replace " + path + ": " + system_error(error));
  }
  // The rename itself reaches the disk with the folder; the entry is complete either way.
  (void)::fsync(folder_fd->get());
  return {};
}

Result<void> remove_autostart_entry(const std::string& folder, const std::string& file_name) {
  const std::string path = join(folder, file_name);
  UniqueFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder_fd) {
    if (errno == ENOENT) return {};
    return fail("cannot open the folder " + folder + ": " + system_error(errno));
  }
  auto there = entry_in_place(folder_fd.get(), path, file_name);
  if (!there) return std::unexpected(there.error());
  if (!*there) return {};
  if (::unlinkat(folder_fd.get(), file_name.c_str(), 0) != 0 && errno != ENOENT) {
    return fail("cannot remove " + path + ": " + system_error(errno));
  }
  return {};
}

}  // namespace orvel
