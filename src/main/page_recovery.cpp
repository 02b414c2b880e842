/*
 * Keeps a window on the application through failed loads, network changes and ended web processes.
 * The toolkit drives it through hooks: a failed load stores its address, shows the substitute page
 * and schedules a retry, and a finished load clears that state. Raising the generation counter
 * voids a delayed retry without removing it from the main loop. The object must be owned by a
 * shared_ptr, because hooks and timers are made from that ownership.
 */
#include "main/page_recovery.h"

#include <cstdio>

#include "config/embedded_config.h"
#include "main/error_page.h"
#include "page/link_routing.h"

namespace orvel {

PageRecovery::PageRecovery(AppHandle app, std::string label, std::string product_name)
    : app_(std::move(app)), label_(std::move(label)), product_name_(std::move(product_name)) {}

PageEventHooks PageRecovery::hooks() {
  // Throws std::bad_weak_ptr when no shared_ptr owns the object, so this cannot be called from the
  // constructor.
  std::shared_ptr<PageRecovery> self = shared_from_this();
  PageEventHooks hooks;
  hooks.load_failed = [self](const LoadFailure& failure) { return self->on_load_failed(failure); };
  hooks.load_finished = [self](const std::string& url) { self->on_load_finished(url); };
  hooks.web_process_gone = [self](WebProcessEnd end) { self->on_web_process_gone(end); };
  hooks.network_changed = [self] { self->on_network_changed(); };
  hooks.shown = [self] { self->on_shown(); };
  return hooks;
}

std::optional<Window> PageRecovery::window() const { return app_.get_window(label_); }

bool PageRecovery::on_load_failed(const LoadFailure& failure) {
  // Returns before any state changes, so a cancelled load or a foreign address leaves a pending
  // retry and the stored address as they were.
  if (!is_reportable_failure(failure.kind) || classify_url(failure.url) != LinkKind::App) {
    return false;
  }
  failed_url_ = failure.url;
  crash_loop_ = false;
  show_page(failure.url, load_failure_reason(failure.kind), true);
  schedule_retry();
  return true;
}

void PageRecovery::on_load_finished(const std::string&) {
  failed_url_.reset();
  crash_loop_ = false;
  schedule_.reset();
  ++generation_;  // drops a retry still pending
}

void PageRecovery::on_web_process_gone(WebProcessEnd end) {
  std::optional<Window> target = window();
  if (!target) {
    return;
  }
  // The window's own address is preferred. When it is empty or not an App address, the last failed
  // one is used, and without that the root of the origin.
  std::string url = target->url();
  if (url.empty() || classify_url(url) != LinkKind::App) {
    url = failed_url_.value_or(APP_ORIGIN + std::string("/"));
  }
  const bool loop = crashes_.record(CrashLoopGuard::Clock::now());
  std::fprintf(stderr, "orvel: the web process %s; %s %s\n", web_process_end_text(end).c_str(),
               loop ? "three times within a minute, not reloading" : "reloading", url.c_str());
  std::fflush(stderr);
  if (loop) {
    // The flag keeps the network and shown hooks from retrying, and the raised generation voids a
    // retry already waiting. The flag falls again when a load finishes or a reportable App load
    // fails.
    failed_url_ = url;
    crash_loop_ = true;
    ++generation_;
    show_page(url, "The page stopped working three times within a minute.", false);
    return;
  }
  (void)target->navigate(url);
}

void PageRecovery::on_network_changed() {
  if (failed_url_ && !crash_loop_) {
    retry_now();
  }
}

void PageRecovery::on_shown() {
  if (failed_url_ && !crash_loop_) {
    retry_now();
  }
}

void PageRecovery::show_page(const std::string& url, const std::string& reason, bool retrying) {
  std::optional<Window> target = window();
  if (!target) {
    return;
  }
  const std::string html = build_error_page(ErrorPage{
      .product_name = product_name_,
      .origin = APP_ORIGIN,
      .reason = reason,
      .button = retrying ? "Try again" : "Reload",
      .retrying = retrying,
  });
  (void)target->show_substitute_page(html, url);
}

void PageRecovery::schedule_retry() {
  // With the counter at 4 this retry carries 5. If another failure raises it to 6 first, the older
  // callback finds 5 unequal to 6 and does nothing. The weak pointer keeps a waiting callback from
  // prolonging the object's life.
  const unsigned generation = ++generation_;
  std::weak_ptr<PageRecovery> weak = weak_from_this();
  app_.post_to_main_after(schedule_.next_pause(), [weak, generation] {
    if (std::shared_ptr<PageRecovery> self = weak.lock(); self && self->generation_ == generation) {
      self->retry_now();
    }
  });
}

void PageRecovery::retry_now() {
  ++generation_;  // this attempt replaces any pending one; its failure schedules the next
  // The address stays stored after navigating, so a later network change can try again; only a
  // finished load clears it.
  if (std::optional<Window> target = window(); target && failed_url_) {
    (void)target->navigate(*failed_url_);
  }
}

}  // namespace orvel

namespace orvel {

std::vector<WindowShortcut> reload_shortcuts() {
  auto reload = [](const Window& window) { (void)window.reload(false); };
  auto reload_from_network = [](const Window& window) { (void)window.reload(true); };
  // The longer combination first, so that Ctrl+R never stands in for it.
  return {WindowShortcut{"CmdOrCtrl+Shift+R", reload_from_network},
          WindowShortcut{"CmdOrCtrl+R", reload}, WindowShortcut{"F5", reload}};
}

void add_page_recovery(const AppHandle& app, WindowSpec& spec, const std::string& product_name) {
  // The label is copied here, so it must be set in the window description before this call. The
  // hooks stored there keep the object alive once this local pointer is gone.
  auto recovery = std::make_shared<PageRecovery>(app, spec.label, product_name);
  spec.page_events = recovery->hooks();
  for (WindowShortcut& shortcut : reload_shortcuts()) {
    spec.shortcuts.push_back(std::move(shortcut));
  }
}

}  // namespace orvel
