#include "page/downloads.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "support/percent_encoding.h"
#include "support/url.h"
#include "support/utf8.h"

namespace orvel {
namespace {

// A name longer than this many bytes is cut: file systems take 255, and a number may follow.
constexpr std::size_t kMaxNameBytes = 200;
constexpr int kMaxNumber = 9999;

std::string system_error(int error) { return std::strerror(error); }

std::string_view parent_folder(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  return slash == 0 ? std::string_view("/") : path.substr(0, slash);
}

std::string_view base_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Where the extension starts: at the last dot that is not the first character, taking a
// compressed tar archive's two extensions together.
std::size_t extension_start(std::string_view name) {
  static constexpr std::array<std::string_view, 7> kCompressed = {".gz", ".bz2",  ".xz", ".zst",
                                                                  ".lz", ".lzma", ".Z"};
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name.size();
  for (std::string_view compressed : kCompressed) {
    if (name.substr(dot) == compressed && dot >= 5 && name.substr(dot - 4, 4) == ".tar") {
      return dot - 4;
    }
  }
  return dot;
}

// Cuts text to at most `bytes` bytes without splitting a UTF-8 sequence.
std::string_view cut_utf8(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xC0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

Result<void> make_folder(const std::string& folder) {
  // Each missing level is created for the user alone; existing ones are left as they are.
  for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
    const std::string level = folder.substr(0, slash);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("the download folder " + folder +
                  " could not be created: " + system_error(errno));
    }
    if (slash == std::string::npos) break;
  }
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return fail("the download folder " + folder + " is not a folder");
  }
  return {};
}

std::string home_folder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) {
    return entry->pw_dir;
  }
  return {};
}

std::string failure_reason(const DownloadEnd& end) {
  switch (end.failure.value_or(DownloadFailure::Other)) {
    case DownloadFailure::Network:
      return end.detail.empty() ? "the connection failed"
                                : "the connection failed (" + end.detail + ")";
    case DownloadFailure::Server:
      return "the server answered with status " + end.detail;
    case DownloadFailure::Destination:
      return end.detail.empty() ? "the file could not be written" : end.detail;
    case DownloadFailure::Other:
      break;
  }
  return end.detail.empty() ? "the download stopped" : end.detail;
}

// A data: address holds its content in itself; from a page of the application it is an export
// the page made of its own data. (A blob: address of the application's origin is the
// application's already, and one of another origin was not made by its page.)
bool is_export_of_the_app(const DownloadRequest& request) {
  if (classify_url(request.page_url) != LinkKind::App) return false;
  auto url = parse_url(request.url);
  return url && url->scheme() == "data";
}

}  // namespace

bool route_download(const DownloadRequest& request, const BrowserOpener& opener) {
  if (is_export_of_the_app(request)) return true;
  // Otherwise the same answer a navigation to the address gets: a download is only another
  // way for a page to fetch it.
  return route_navigation(NavigationRequest{.url = request.url}, opener);
}

NavigationPolicy route_navigation_or_export(const NavigationRequest& request,
                                            const BrowserOpener& opener) {
  if (route_navigation(request, opener)) return NavigationPolicy::Allow;
  // Asked only of a link: a frame or a script's location never turns into a download.
  if (request.link_click &&
      is_export_of_the_app(DownloadRequest{.url = request.url, .page_url = request.page_url})) {
    return NavigationPolicy::Download;
  }
  return NavigationPolicy::Refuse;
}

bool offer_download(const DownloadRequest& request) {
  return is_export_of_the_app(request) || classify_url(request.url) == LinkKind::App;
}

std::string download_folder(const std::optional<std::string>& configured, std::string_view home) {
  if (configured && !configured->empty() && configured->front() == '/') return *configured;
  if (home.empty()) return {};
  std::string folder(home);
  if (folder.back() != '/') folder += '/';
  return folder + "Downloads";
}

std::string download_file_name(std::string_view suggested) {
  const std::size_t slash = suggested.find_last_of("/\\");
  if (slash != std::string_view::npos) suggested = suggested.substr(slash + 1);
  std::string name = utf8_display_text(suggested);
  const std::size_t first = name.find_first_not_of(". \t");
  name = first == std::string::npos ? std::string() : name.substr(first);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return "download";
  if (name.size() > kMaxNameBytes) {
    const std::string_view view(name);
    const std::size_t ext = extension_start(view);
    const std::string_view extension = view.substr(ext);
    if (extension.size() < kMaxNameBytes / 2) {
      name = std::string(cut_utf8(view.substr(0, ext), kMaxNameBytes - extension.size())) +
             std::string(extension);
    } else {
      name = std::string(cut_utf8(view, kMaxNameBytes));
    }
  }
  return name;
}

std::string numbered_file_name(std::string_view name, int n) {
  const std::size_t ext = extension_start(name);
  return std::string(name.substr(0, ext)) + " (" + std::to_string(n) + ")" +
         std::string(name.substr(ext));
}

Result<std::string> reserve_download_file(std::string_view folder_text,
                                          std::string_view suggested) {
  const std::string folder(folder_text);
  if (folder.empty() || folder.front() != '/') return fail("there is no download folder");
  if (auto made = make_folder(folder); !made) return std::unexpected(made.error());
  const std::string name = download_file_name(suggested);
  const std::string prefix = folder.back() == '/' ? folder : folder + "/";
  for (int n = 0; n <= kMaxNumber; ++n) {
    const std::string path = prefix + (n == 0 ? name : numbered_file_name(name, n));
    // Created exclusively and never through a link, so nothing that exists is overwritten.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      return path;
    }
    if (errno != EEXIST) {
      return fail("the file " + name + " could not be created in " + folder + ": " +
                  system_error(errno));
    }
  }
  return fail("every name for " + name + " is taken in " + folder);
}

Notification download_finished_notification(std::string_view path) {
  Notification notification;
  notification.title = "Download finished";
  notification.body = utf8_display_text(std::string(base_name(path)) + " was saved in " +
                                        std::string(parent_folder(path)) + ".");
  return notification;
}

// The name the user knows a download by: its file's, or else the one suggested for it, or else
// the last segment of its address.
std::string name_of(const DownloadEnd& end) {
  if (!end.destination.empty()) return std::string(base_name(end.destination));
  if (!end.suggested_name.empty()) return download_file_name(end.suggested_name);
  if (auto url = parse_url(end.url)) return download_file_name(percent_decode(url->pathname()));
  return download_file_name("");
}

Notification download_failed_notification(const DownloadEnd& end) {
  const std::string name = name_of(end);
  Notification notification;
  notification.title = "Download failed";
  // The engine's and the file system's words may carry any bytes as well.
  notification.body =
      utf8_display_text(name + " could not be downloaded: " + failure_reason(end) + ".");
  return notification;
}

DownloadHooks make_download_hooks(const AppHandle& app) {
  DownloadHooks hooks;
  hooks.allow = [](const DownloadRequest& request) { return route_download(request); };
  hooks.offer = [](const DownloadRequest& request) { return offer_download(request); };
  hooks.destination = [app](const std::string& suggested) {
    return reserve_download_file(download_folder(app.user_download_folder(), home_folder()),
                                 suggested);
  };
  hooks.ended = [app](const DownloadEnd& end) {
    if (!end.failure) {
      app.post_notification(download_finished_notification(end.destination));
      return;
    }
    // What is left of a failed download is no use to anyone; the name was reserved by us.
    if (!end.destination.empty()) (void)::unlink(end.destination.c_str());
    app.post_notification(download_failed_notification(end));
  };
  return hooks;
}

}  // namespace orvel
