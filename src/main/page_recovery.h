#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "main/recovery_policy.h"
#include "platform/toolkit/app.h"
#include "platform/toolkit/page_events.h"
#include "platform/toolkit/window.h"

namespace orvel {

// Brings a window back to the live application by itself, whatever happens to the network
// or the web engine:
// - a top-level load of an App address that fails shows Orvel's own page in its place, and the
//   address is tried again after the pauses of RetrySchedule, at once when the network
//   changes, and at once when the window is shown;
// - a web process that ends is reloaded into at once, unless it ended three times within a
//   minute: then the page offers a Reload button and nothing is retried by itself.
// It lives on the main thread, held by the window's page-event hooks.
class PageRecovery : public std::enable_shared_from_this<PageRecovery> {
 public:
  // `product_name` names the program on its own error page.
  PageRecovery(AppHandle app, std::string label, std::string product_name);

  // The hooks of the window, each holding this object.
  PageEventHooks hooks();

  bool on_load_failed(const LoadFailure& failure);
  void on_load_finished(const std::string& url);
  void on_web_process_gone(WebProcessEnd end);
  void on_network_changed();
  void on_shown();

 private:
  void show_page(const std::string& url, const std::string& reason, bool retrying);
  void schedule_retry();
  void retry_now();
  std::optional<Window> window() const;

  AppHandle app_;
  std::string label_;
  std::string product_name_;
  RetrySchedule schedule_;
  CrashLoopGuard crashes_;
  // The address that failed and is being retried; empty while the application shows.
  std::optional<std::string> failed_url_;
  // After a crash loop only the user reloads.
  bool crash_loop_ = false;
  // Pending retries carry the generation they were made in; a newer one voids them.
  unsigned generation_ = 0;
};

}  // namespace orvel

namespace orvel {

// The keys users of web application windows expect: Ctrl+R and F5 reload the page,
// Ctrl+Shift+R reloads it without the cache. Window keys only; the menu does not list them.
std::vector<WindowShortcut> reload_shortcuts();

// Equips a window description with a PageRecovery and the reload keys.
void add_page_recovery(const AppHandle& app, WindowSpec& spec, const std::string& product_name);

}  // namespace orvel
