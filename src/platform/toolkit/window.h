#pragma once

// A toolkit window with its web view: how it is described when created, the reference that
// operates it, and the events and keys it reports.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/toolkit/downloads.h"
#include "platform/toolkit/navigation.h"
#include "platform/toolkit/page_events.h"
#include "platform/toolkit/permissions.h"
#include "platform/toolkit/zoom.h"
#include "support/error.h"

namespace orvel {

class AppCore;
class AppHandle;
class Window;

enum class WindowEventKind { CloseRequested, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};

// A key of the window, in the menu's shortcut syntax ("CmdOrCtrl+Shift+R", "F5"). It is the
// window's own: it works whatever has the focus inside it, and appears in no menu.
struct WindowShortcut {
  std::string keys;
  std::function<void(const Window&)> action;
};

// The thin bar a window shows above a bare document (an image, a PDF, a plain file that the
// engine shows by itself, see is_bare_document), so that the user always has a way back.
struct DocumentBar {
  std::string back_label;  // goes back in the history, or to `home_url` without one
  std::string save_label;  // downloads the document through the window's download hooks
  std::string open_label;  // hands its address to `open_in_browser`
  std::string home_url;
  std::function<void(const std::string& url)> open_in_browser;
};

struct WindowSpec {
  std::string label;
  std::string url;
  std::string title;
  int width = 800;  // inner size, logical pixels
  int height = 600;
  bool visible = true;
  NavigationHook navigation_hook;
  NewWindowHook new_window_hook;
  std::vector<std::string> page_scripts;  // top frame, document start, in this order
  PageEventHooks page_events;
  std::vector<WindowShortcut> shortcuts;
  // Every window.open is handed to new_window_hook, whether or not the user just acted.
  bool route_every_new_window = false;
  // The dictionaries to check spelling in, in order; none leaves checking off. Asked once the
  // page has started loading, so that start-up does not wait for the dictionaries.
  std::function<std::vector<std::string>()> spelling_languages;
  ZoomHook zoom_hook;  // the zoom shortcuts; none leaves them to the toolkit
  DownloadHooks downloads;
  // The page's permission requests; without it every one is denied. With it the page may
  // also ask for the microphone, the camera and the screen.
  PermissionHook permission_hook;
  // The origin (scheme, host and port, as "https://host") whose service workers may show
  // notifications; empty for none. The engine posts those itself, and a click on one is
  // reported like a click on the program's own (NotificationEvent). The engine asks once per
  // run, before its first page process starts: the first window that names one decides.
  std::string worker_notification_origin;
  // Offered above a bare document; none leaves the window without the bar.
  std::optional<DocumentBar> document_bar;
  // The mouse's back and forward buttons move through the page's history, as in a browser.
  bool history_gestures = false;
};

// A reference to a toolkit window. Dropping it neither closes nor hides the window. Every
// operation may be requested from any thread: off the main thread it is posted to the event
// loop and reported as done.
class Window {
 public:
  Window(AppHandle app, std::string label);

  const std::string& label() const { return label_; }
  Result<void> show() const;
  Result<void> hide() const;
  Result<void> minimize() const;
  Result<void> unminimize() const;
  // Shows a hidden window minimised: it is among the desktop's windows (its task list or dock)
  // without coming forward or taking the focus. A window already shown stays as it is.
  Result<void> show_minimized() const;
  Result<void> set_focus() const;
  // Restores, shows and presents the window; a desktop's activation token lets it take the focus.
  Result<void> present(const std::string& activation_token) const;
  Result<void> navigate(const std::string& url) const;
  // Reloads the page, from the network alone when bypass_cache is set.
  Result<void> reload(bool bypass_cache = false) const;
  // Shows `html` as the content of `url` without fetching it; reloading it fetches `url`.
  Result<void> show_substitute_page(const std::string& html, const std::string& url) const;
  // The address the web view shows; empty off the main thread or without a window.
  std::string url() const;
  // The number of the document the web view shows (see PageCommand::document); 0 off the main
  // thread or without a window.
  std::uint64_t document() const;
  // Runs `script` in the page's own world, only while `document` is the one shown; its result
  // and any error are discarded.
  Result<void> run_page_script(std::uint64_t document, const std::string& script) const;
  Result<void> close() const;
  // One step back or forward in the page's history; nothing where there is no such entry.
  Result<void> go_back() const;
  Result<void> go_forward() const;
  // Opens the window's find bar with its text selected, or moves to the next or previous
  // match of the text it holds.
  Result<void> find_in_page() const;
  Result<void> find_next(bool backwards) const;
  // Prints the page through the toolkit's print dialog.
  Result<void> print() const;
  // When the page shown is a bare document, goes back to the page before it, or to the
  // document bar's home address without one; otherwise nothing.
  Result<void> leave_bare_document() const;
  // Attaches a handler for this window's events, run on the main thread.
  Result<void> on_window_event(std::function<void(const Window&, WindowEvent&)> handler) const;

 private:
  std::shared_ptr<class AppCore> core_;
  std::string label_;
};

}  // namespace orvel
