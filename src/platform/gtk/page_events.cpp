// What happens to a window's page, told to its hooks: failed and finished loads, the page
// process going away, the network changing, the window shown, and the window's own keys.

#include "platform/gtk/page_events.h"

#include <cstring>
#include <optional>

#include "support/startup_marks.h"

namespace orvel {
namespace {

constexpr const char* kBindingKey = "orvel-page-events";

// What the handlers of one web view share. It lives as long as the web view.
struct PageBinding {
  std::weak_ptr<AppCore> core;
  std::string label;
  PageEventHooks hooks;
  // The current top-level load failed; its end is no arrival.
  bool load_failed = false;
  // A substitute page was asked for; the next load to start is that page.
  bool substitute_requested = false;
  bool substitute_load = false;
};

PageBinding* binding_of(gpointer webview) {
  return static_cast<PageBinding*>(g_object_get_data(G_OBJECT(webview), kBindingKey));
}

bool domain_is(const GError* error, const char* name) {
  return std::strcmp(g_quark_to_string(error->domain), name) == 0;
}

// The engine's error, in the program's terms. Errors of the network stack keep their GIO
// domains on the way through the engine; the engine's own domains mean a decision was taken.
LoadFailureKind failure_kind(const GError* error) {
  if (error == nullptr) {
    return LoadFailureKind::Other;
  }
  if (error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_DOWNLOAD_ERROR) {
    return LoadFailureKind::Cancelled;  // routing refused it, or it became a download
  }
  if (error->domain == WEBKIT_NETWORK_ERROR) {
    return error->code == WEBKIT_NETWORK_ERROR_CANCELLED ? LoadFailureKind::Cancelled
                                                         : LoadFailureKind::Other;
  }
  if (error->domain == G_RESOLVER_ERROR) {
    return LoadFailureKind::NameNotResolved;
  }
  if (error->domain == G_TLS_ERROR) {
    return LoadFailureKind::Tls;
  }
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_CANCELLED:
        return LoadFailureKind::Cancelled;
      case G_IO_ERROR_CONNECTION_REFUSED:
        return LoadFailureKind::ConnectionRefused;
      case G_IO_ERROR_TIMED_OUT:
        return LoadFailureKind::TimedOut;
      case G_IO_ERROR_NETWORK_UNREACHABLE:
      case G_IO_ERROR_HOST_UNREACHABLE:
        return LoadFailureKind::Offline;
      case G_IO_ERROR_CONNECTION_CLOSED:  // also a broken pipe
      case G_IO_ERROR_NOT_CONNECTED:
        return LoadFailureKind::ConnectionReset;
      case G_IO_ERROR_HOST_NOT_FOUND:
        return LoadFailureKind::NameNotResolved;
      default:
        return LoadFailureKind::Other;
    }
  }
  if (domain_is(error, "soup-session-error-quark")) {
    return LoadFailureKind::ConnectionReset;  // the server's answer broke off or made no sense
  }
  return LoadFailureKind::Other;
}

bool report_failure(PageBinding& binding, LoadFailure failure) {
  binding.load_failed = true;
  if (!binding.hooks.load_failed) {
    return false;
  }
  auto hook = binding.hooks.load_failed;
  return hook(failure);
}

// The engine shows its bare error text for a load that the network stack cancelled (GIO's
// "Operation was cancelled"), and loading that text cancels whatever load replaced the
// cancelled one. A cancelled load has been replaced on purpose: nothing is shown for it.
bool engine_shows_text_for_cancellation(LoadFailureKind kind) {
  return kind == LoadFailureKind::Cancelled;
}

// The record of the window whose web view the binding serves.
WindowRecord* record_of(const PageBinding& binding) {
  std::shared_ptr<AppCore> core = binding.core.lock();
  return core ? core->find(binding.label) : nullptr;
}

// A failure of a load that the program has already replaced: neither the program nor the
// engine puts a page over the new load for it, and its end is no arrival.
bool drop_if_stale(PageBinding& binding) {
  WindowRecord* record = record_of(binding);
  if (record == nullptr || !record->loads.failure_is_stale()) {
    return false;
  }
  binding.load_failed = true;
  return true;
}

// The first top-level load of the application has been decided, committed or failed: the
// start-up work that waited for it may run now.
void first_load_settled(const PageBinding& binding) {
  if (std::shared_ptr<AppCore> core = binding.core.lock()) {
    core->first_commit_reached();
  }
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error,
                        gpointer data) {
  auto* binding = static_cast<PageBinding*>(data);
  first_load_settled(*binding);
  if (drop_if_stale(*binding)) {
    return TRUE;
  }
  LoadFailure failure{failing_uri != nullptr ? failing_uri : "", failure_kind(error),
                      error != nullptr ? error->message : ""};
  const LoadFailureKind kind = failure.kind;
  const bool handled = report_failure(*binding, std::move(failure));
  return handled || engine_shows_text_for_cancellation(kind) ? TRUE : FALSE;
}

gboolean on_tls_failed(WebKitWebView*, gchar* failing_uri, GTlsCertificate*,
                       GTlsCertificateFlags flags, gpointer data) {
  auto* binding = static_cast<PageBinding*>(data);
  first_load_settled(*binding);
  if (drop_if_stale(*binding)) {
    return TRUE;
  }
  LoadFailure failure{failing_uri != nullptr ? failing_uri : "", LoadFailureKind::Tls,
                      "certificate flags " + std::to_string(static_cast<unsigned>(flags))};
  // Handled or not, the certificate is never accepted: the engine then shows its own text.
  return report_failure(*binding, std::move(failure)) ? TRUE : FALSE;
}

void on_load_changed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  auto* binding = static_cast<PageBinding*>(data);
  WindowRecord* record = record_of(*binding);
  if (record != nullptr && event == WEBKIT_LOAD_STARTED) {
    record->loads.started();
  } else if (record != nullptr && event == WEBKIT_LOAD_COMMITTED) {
    mark_startup("committed");
    record->loads.committed();
    ++record->document;
  } else if (event == WEBKIT_LOAD_FINISHED) {
    mark_startup("load-finished");
  }
  if (event == WEBKIT_LOAD_COMMITTED) {
    first_load_settled(*binding);
  }
  if (event == WEBKIT_LOAD_STARTED) {
    binding->load_failed = false;
    binding->substitute_load = binding->substitute_requested;
    binding->substitute_requested = false;
    return;
  }
  if (event != WEBKIT_LOAD_FINISHED || binding->load_failed || binding->substitute_load) {
    return;
  }
  if (binding->hooks.load_finished) {
    const char* uri = webkit_web_view_get_uri(webview);
    auto hook = binding->hooks.load_finished;
    hook(uri != nullptr ? uri : "");
  }
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  auto* binding = static_cast<PageBinding*>(data);
  if (WindowRecord* record = record_of(*binding)) {
    ++record->document;  // the document went with its process
  }
  // An end the program asked for itself is no failure to recover from.
  if (!binding->hooks.web_process_gone || reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    return;
  }
  WebProcessEnd end = WebProcessEnd::Other;
  if (reason == WEBKIT_WEB_PROCESS_CRASHED) {
    end = WebProcessEnd::Crashed;
  } else if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) {
    end = WebProcessEnd::MemoryLimit;
  }
  auto hook = binding->hooks.web_process_gone;
  hook(end);
}

void on_network_changed(GNetworkMonitor*, gboolean, gpointer webview) {
  if (PageBinding* binding = binding_of(webview);
      binding != nullptr && binding->hooks.network_changed) {
    auto hook = binding->hooks.network_changed;
    hook();
  }
}

void on_window_mapped(GtkWidget*, gpointer webview) {
  if (PageBinding* binding = binding_of(webview); binding != nullptr && binding->hooks.shown) {
    auto hook = binding->hooks.shown;
    hook();
  }
}

struct ShortcutData {
  std::weak_ptr<AppCore> core;
  std::string label;
  std::function<void(const Window&)> action;
};

gboolean on_shortcut(GtkWidget*, GVariant*, gpointer data) {
  auto* shortcut = static_cast<ShortcutData*>(data);
  std::shared_ptr<AppCore> core = shortcut->core.lock();
  if (!core || core->find(shortcut->label) == nullptr) {
    return FALSE;
  }
  shortcut->action(Window(core->handle(), shortcut->label));
  return TRUE;
}

// The keys are taken before the page sees them, as a browser does with its reload keys.
void add_shortcuts(AppCore& core, WindowRecord& record,
                   const std::vector<WindowShortcut>& shortcuts) {
  if (shortcuts.empty()) {
    return;
  }
  GtkEventController* controller = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
  gtk_shortcut_controller_set_scope(GTK_SHORTCUT_CONTROLLER(controller), GTK_SHORTCUT_SCOPE_LOCAL);
  for (const WindowShortcut& entry : shortcuts) {
    const std::string accel = parse_accelerator(entry.keys);
    GtkShortcutTrigger* trigger =
        accel.empty() ? nullptr : gtk_shortcut_trigger_parse_string(accel.c_str());
    if (trigger == nullptr) {
      continue;  // unreadable keys: no shortcut, as with the menu
    }
    auto* data = new ShortcutData{core.weak_from_this(), record.label, entry.action};
    GtkShortcutAction* action = gtk_callback_action_new(
        on_shortcut, data, [](gpointer d) { delete static_cast<ShortcutData*>(d); });
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller),
                                         gtk_shortcut_new(trigger, action));
  }
  gtk_widget_add_controller(GTK_WIDGET(record.window), controller);
}

// A window that is never shown is never laid out, and its page would read a viewport of
// 0 × 0 until the first show. Laying it out once at its natural size gives the page the size
// it will have when shown.
void lay_out_hidden(WindowRecord& record) {
  GtkWidget* window = GTK_WIDGET(record.window);
  int width = 0;
  int height = 0;
  int ignored = 0;
  gtk_widget_measure(window, GTK_ORIENTATION_HORIZONTAL, -1, &ignored, &width, nullptr, nullptr);
  gtk_widget_measure(window, GTK_ORIENTATION_VERTICAL, width, &ignored, &height, nullptr, nullptr);
  GtkAllocation allocation{0, 0, width, height};
  gtk_widget_size_allocate(window, &allocation, -1);
}

}  // namespace

void attach_page_events(AppCore& core, WindowRecord& record, const WindowSpec& spec) {
  WebKitWebView* webview = record.webview;
  auto* binding = new PageBinding{core.weak_from_this(), record.label, spec.page_events};
  g_object_set_data_full(G_OBJECT(webview), kBindingKey, binding,
                         [](gpointer data) { delete static_cast<PageBinding*>(data); });
  g_signal_connect(webview, "load-failed", G_CALLBACK(on_load_failed), binding);
  g_signal_connect(webview, "load-failed-with-tls-errors", G_CALLBACK(on_tls_failed), binding);
  g_signal_connect(webview, "load-changed", G_CALLBACK(on_load_changed), binding);
  g_signal_connect(webview, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                   binding);
  // Setting up the network monitor reads the system's routes; a page that has not failed has
  // nothing to retry, so the watch starts once the first load is committed or has failed,
  // before the failure reaches the hooks.
  std::weak_ptr<AppCore> weak = core.weak_from_this();
  core.handle().after_first_commit([weak, label = record.label] {
    std::shared_ptr<AppCore> now = weak.lock();
    WindowRecord* watched = now ? now->find(label) : nullptr;
    if (watched == nullptr) return;
    g_signal_connect_object(g_network_monitor_get_default(), "network-changed",
                            G_CALLBACK(on_network_changed), watched->webview, G_CONNECT_DEFAULT);
  });
  g_signal_connect_object(record.window, "map", G_CALLBACK(on_window_mapped), webview,
                          G_CONNECT_DEFAULT);
  if (spec.route_every_new_window) {
    // Without this the engine drops a window.open made without a user gesture before the
    // new-window hook is asked, so neither the window nor the browser would get the address.
    webkit_settings_set_javascript_can_open_windows_automatically(
        webkit_web_view_get_settings(webview), TRUE);
  }
  add_shortcuts(core, record, spec.shortcuts);
  if (!spec.visible) {
    lay_out_hidden(record);
  }
}

// --- Window and application operations on pages ------------------------------------------

Result<void> Window::reload(bool bypass_cache) const {
  std::shared_ptr<AppCore> core = core_;
  const std::string label = label_;
  AppHandle(core).run_on_main([core, label, bypass_cache] {
    if (WindowRecord* record = core->find(label)) {
      if (bypass_cache) {
        webkit_web_view_reload_bypass_cache(record->webview);
      } else {
        webkit_web_view_reload(record->webview);
      }
    }
  });
  return {};
}

Result<void> Window::show_substitute_page(const std::string& html, const std::string& url) const {
  std::shared_ptr<AppCore> core = core_;
  const std::string label = label_;
  // Posted even on the main thread: asked for from inside a failed load, the substitute must
  // start after that load has ended, so that its own start is recognised. A load asked for
  // in the meantime is newer than the failure the substitute answers, and stays.
  WindowRecord* now = core->on_main_thread() ? core->find(label) : nullptr;
  const std::optional<unsigned> asked_at =
      now != nullptr ? std::optional<unsigned>(now->loads.latest()) : std::nullopt;
  AppHandle(core).post_to_main([core, label, html, url, asked_at] {
    if (WindowRecord* record = core->find(label)) {
      if (asked_at && !record->loads.is_latest(*asked_at)) {
        return;
      }
      record->loads.request(TopLevelLoads::Kind::Substitute);
      if (PageBinding* binding = binding_of(record->webview)) {
        binding->substitute_requested = true;
      }
      webkit_web_view_load_alternate_html(record->webview, html.c_str(), url.c_str(), url.c_str());
    }
  });
  return {};
}

std::string Window::url() const {
  if (!core_->on_main_thread()) {
    return {};
  }
  WindowRecord* record = core_->find(label_);
  const char* uri = record != nullptr ? webkit_web_view_get_uri(record->webview) : nullptr;
  return uri != nullptr ? uri : "";
}

std::uint64_t Window::document() const {
  if (!core_->on_main_thread()) {
    return 0;
  }
  WindowRecord* record = core_->find(label_);
  return record != nullptr ? record->document : 0;
}

Result<void> Window::run_page_script(std::uint64_t document, const std::string& script) const {
  std::shared_ptr<AppCore> core = core_;
  const std::string label = label_;
  AppHandle(core).run_on_main([core, label, document, script] {
    WindowRecord* record = core->find(label);
    if (record == nullptr || record->document != document) {
      return;
    }
    // No world name: the page's own, where its scripts and the program's page scripts live.
    webkit_web_view_evaluate_javascript(record->webview, script.c_str(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
  return {};
}

void AppHandle::post_to_main_after(std::chrono::milliseconds delay,
                                   std::function<void()> work) const {
  auto* boxed = new std::function<void()>(std::move(work));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(delay.count() < 0 ? 0 : delay.count()),
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void AppHandle::add_icon_folder(const std::string& folder) const {
  run_on_main([core = core_, folder] {
    core->icon_folders.push_back(folder);
    if (GdkDisplay* display = gdk_display_get_default()) {
      gtk_icon_theme_add_search_path(gtk_icon_theme_get_for_display(display), folder.c_str());
    }
  });
}

}  // namespace orvel
