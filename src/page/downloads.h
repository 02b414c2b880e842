#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "page/link_routing.h"
#include "platform/toolkit/app.h"
#include "platform/toolkit/downloads.h"
#include "platform/toolkit/navigation.h"
#include "platform/toolkit/notifications.h"
#include "support/error.h"

namespace orvel {

// Whether a download may go ahead: one of the application's own addresses (its blob: ones
// included), or a data: address that a page of the application offers (an export the page
// made itself). An External address is handed to the browser instead, as a link to it would
// be (no user action is known to have caused it); any other one is dropped silently.
bool route_download(const DownloadRequest& request, const BrowserOpener& opener = open_in_browser);

// The main window's answer to a navigation: route_navigation's, except that a link the page
// of the application offers to a data: address (an export, which no window shows) is
// downloaded instead of refused.
NavigationPolicy route_navigation_or_export(const NavigationRequest& request,
                                            const BrowserOpener& opener = open_in_browser);

// Whether the context menu may offer to download an address: what route_download allows,
// without handing anything to the browser.
bool offer_download(const DownloadRequest& request);

// The folder downloads go to: the one the user's desktop names, or else "Downloads" in the
// home folder.
std::string download_folder(const std::optional<std::string>& configured, std::string_view home);

// A file name made safe from what a server or page suggests: its last path segment as display
// text (utf8_display_text: valid UTF-8, no controls, no bidirectional or other format
// characters), without the leading dots that would hide it; "download" when nothing is left.
std::string download_file_name(std::string_view suggested);

// The name tried for the n-th clash of `name`: "report (n).pdf", keeping a ".tar.gz" whole.
std::string numbered_file_name(std::string_view name, int n);

// Creates the folder if it is missing and reserves a new file in it for the suggested name,
// numbering the name while one of it exists; the file is created empty, so no other download
// takes the same name. Returns its path, or the reason it cannot be written.
Result<std::string> reserve_download_file(std::string_view folder, std::string_view suggested);

// The native notifications about a download: one when its file is complete, naming the file
// and its folder, and one when it failed, naming the file (or else the suggested name, or else
// the last segment of its address) and the reason. Their texts are display text throughout.
Notification download_finished_notification(std::string_view path);
Notification download_failed_notification(const DownloadEnd& end);

// The download hooks of the main window: only the application's own files, saved in the
// user's download folder, each announced once through the notification service.
DownloadHooks make_download_hooks(const AppHandle& app);

}  // namespace orvel
