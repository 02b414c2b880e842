#include "platform/gtk/app_core.h"

#include <glib-unix.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/wayland/gdkwayland.h>
#endif

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/embedded_config.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/process/own_environment.h"
#include "platform/process/restart_plan.h"
#include "platform/toolkit/no_unwind.h"
#include "platform/webview/rendering.h"

namespace orvel {
namespace {

// Runs a closure once on the GLib main loop.
void invoke_on_loop(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_without_unwinding(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void idle_on_loop(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        run_without_unwinding(*static_cast<std::function<void()>*>(data));
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// A window operation: done at once on the main thread, posted from anywhere else.
Result<void> window_op(const std::shared_ptr<AppCore>& core, const std::string& label,
                       std::function<void(WindowRecord&)> op) {
  if (core->on_main_thread()) {
    WindowRecord* record = core->find(label);
    if (record == nullptr) {
      return fail("window not found: " + label);
    }
    op(*record);
    return {};
  }
  invoke_on_loop([core, label, op = std::move(op)] {
    if (WindowRecord* record = core->find(label)) {
      op(*record);
    }
  });
  return {};
}

void emit_run_event(AppCore& core, RunEvent event) {
  if (core.run_handler) {
    run_without_unwinding([&core, event] { core.run_handler(core.handle(), event); });
  }
}

void request_loop_end(const std::shared_ptr<AppCore>& core) {
  invoke_on_loop([core] {
    emit_run_event(*core, RunEvent{RunEventKind::ExitRequested});
    g_application_quit(G_APPLICATION(core->gtk_app));
  });
}

}  // namespace

WindowRecord* AppCore::find(std::string_view label) {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

WindowRecord* AppCore::find(const WebKitWebView* webview) {
  if (webview == nullptr) return nullptr;
  for (auto& [label, record] : windows) {
    if (record->webview == webview) return record.get();
  }
  return nullptr;
}

// --- Window --------------------------------------------------------------------------------

Window::Window(AppHandle app, std::string label) : core_(app.core()), label_(std::move(label)) {}

Result<void> Window::show() const {
  return window_op(core_, label_, [](WindowRecord& r) {
    gtk_widget_set_visible(GTK_WIDGET(r.window), TRUE);
    gtk_window_present(r.window);
  });
}

Result<void> Window::hide() const {
  return window_op(core_, label_,
                   [](WindowRecord& r) { gtk_widget_set_visible(GTK_WIDGET(r.window), FALSE); });
}

Result<void> Window::minimize() const {
  return window_op(core_, label_, [](WindowRecord& r) { gtk_window_minimize(r.window); });
}

Result<void> Window::unminimize() const {
  return window_op(core_, label_, [](WindowRecord& r) { gtk_window_unminimize(r.window); });
}

Result<void> Window::set_focus() const {
  return window_op(core_, label_, [](WindowRecord& r) {
    if (gtk_widget_get_visible(GTK_WIDGET(r.window))) {
      gtk_window_present(r.window);
      gtk_widget_grab_focus(GTK_WIDGET(r.webview));
    }
  });
}

Result<void> Window::present(const std::string& activation_token) const {
  return window_op(core_, label_, [activation_token](WindowRecord& r) {
    gtk_window_unminimize(r.window);
    gtk_widget_set_visible(GTK_WIDGET(r.window), TRUE);
    if (!activation_token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(r.window));
      // On Wayland the token only counts when it reaches the display before presenting; one
      // set on an already shown window is not used.
      if (GDK_IS_WAYLAND_DISPLAY(display)) {
        gdk_wayland_display_set_startup_notification_id(display, activation_token.c_str());
      } else {
        gtk_window_set_startup_id(r.window, activation_token.c_str());
      }
#else
      gtk_window_set_startup_id(r.window, activation_token.c_str());
#endif
    }
    gtk_window_present(r.window);
    gtk_widget_grab_focus(GTK_WIDGET(r.webview));
  });
}

Result<void> Window::navigate(const std::string& url) const {
  return window_op(core_, label_, [url](WindowRecord& r) {
    r.loads.request(TopLevelLoads::Kind::Address);
    webkit_web_view_load_uri(r.webview, url.c_str());
  });
}

Result<void> Window::close() const {
  return window_op(core_, label_, [](WindowRecord& r) { gtk_window_close(r.window); });
}

Result<void> Window::on_window_event(
    std::function<void(const Window&, WindowEvent&)> handler) const {
  return window_op(core_, label_, [handler = std::move(handler)](WindowRecord& r) {
    r.event_handlers.push_back(handler);
  });
}

// --- AppHandle -----------------------------------------------------------------------------

std::optional<Window> AppHandle::get_window(std::string_view label) const {
  if (core_->on_main_thread() && core_->find(label) == nullptr) {
    return std::nullopt;
  }
  // Off the main thread the registry is not read; operations on a window that has gone are
  // dropped when they reach the loop.
  return Window(*this, std::string(label));
}

Result<Window> AppHandle::create_window(const WindowSpec& spec) const {
  if (!core_->on_main_thread()) {
    return fail("windows can only be created on the main thread");
  }
  if (core_->find(spec.label) != nullptr) {
    return fail("a window with the label `" + spec.label + "` already exists");
  }
  if (auto created = create_webview_window(*core_, spec); !created) {
    return std::unexpected(created.error());
  }
  return Window(*this, spec.label);
}

Result<void> AppHandle::set_menu(const Menu& menu) const { return install_menu(*core_, menu); }

void AppHandle::on_menu_event(
    std::function<void(const AppHandle&, const MenuEvent&)> handler) const {
  core_->menu_handler = std::move(handler);
}

void AppHandle::run_on_main(std::function<void()> work) const {
  if (core_->on_main_thread()) {
    work();
  } else {
    invoke_on_loop(std::move(work));
  }
}

void AppHandle::post_to_main(std::function<void()> work) const { idle_on_loop(std::move(work)); }

void AppHandle::exit(int code) const {
  core_->exit_code = code;
  core_->exit_requested = true;
  request_loop_end(core_);
}

void AppHandle::restart(RestartPlan plan) const {
  {
    std::lock_guard lock(core_->restart_mutex);
    core_->restart_plan = std::move(plan);
  }
  core_->exit_code = 0;
  core_->exit_requested = true;
  request_loop_end(core_);
  // The loop ends and the process is replaced; this thread never runs on.
  while (true) {
    pause();
  }
}

void AppHandle::set_command_checker(CommandChecker checker) const {
  core_->commands.set_checker(std::move(checker));
}

void AppHandle::register_command(const std::string& name, CommandHandler handler) const {
  core_->commands.register_command(name, std::move(handler));
}

void AppHandle::post_notification(const Notification& notification) const {
  std::shared_ptr<AppCore> core = core_;
  Notification sent = notification;
  // The server's answer arrives on the notification worker; whoever asked hears of it on the
  // main thread, where the program's own ids are kept for telling its signals apart.
  sent.posted = [core, told = notification.posted](std::uint32_t id) {
    invoke_on_loop([core, told, id] {
      if (id != 0) {
        note_own_notification(*core, id);
      }
      if (told) {
        told(id);
      }
    });
  };
  // The signals are watched before the first notification goes out, so that no report about
  // it can come before the watch.
  run_on_main([core, sent = std::move(sent)] {
    watch_notification_signals(*core);
    enqueue_notification(sent, core->config->product_name, core->config->identifier);
  });
}

void AppHandle::close_notification(std::uint32_t id) const {
  run_on_main([id] { withdraw_notification(id); });
}

void AppHandle::on_notification_event(std::function<void(const NotificationEvent&)> handler) const {
  std::shared_ptr<AppCore> core = core_;
  run_on_main([core, handler = std::move(handler)] { core->notification_handler = handler; });
}

std::optional<bool> AppHandle::ask(const MessageDialog& dialog) const {
  return show_message_dialog(*core_, dialog);
}

Runtime& AppHandle::runtime() const { return core_->runtime; }

// --- Builder and loop ----------------------------------------------------------------------

ApplicationBuilder& ApplicationBuilder::add_service(Service service) {
  services_.push_back(std::move(service));
  return *this;
}

ApplicationBuilder& ApplicationBuilder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}

namespace {

// The facts the drawing choice rests on; the choice itself is portable. A user's own setting
// of any of the variables is left alone.
bool prefer_cpu_rendering_without_gpu() {
  RenderingFacts facts;
  if (GDirPtr dri{g_dir_open("/dev/dri", 0, nullptr)}) {
    while (const char* name = g_dir_read_name(dri.get())) {
      facts.dri_entries.emplace_back(name);
    }
  }
  facts.gtk_major = static_cast<int>(gtk_get_major_version());
  facts.gtk_minor = static_cast<int>(gtk_get_minor_version());
  const RenderingChoice choice = choose_rendering(facts);
  for (const auto& [name, value] : choice.variables) {
    set_own_variable(name.c_str(), value.c_str());
  }
  return choice.cpu_rendering;
}

}  // namespace

Result<AppHandle> ApplicationBuilder::build(const EmbeddedConfig& config, int argc, char** argv) {
  // Before any thread starts: the environment is not safe to change afterwards.
  const bool cpu_rendering = prefer_cpu_rendering_without_gpu();
  auto core = std::make_shared<AppCore>();
  core->cpu_rendering = cpu_rendering;
  core->config = &config;
  core->main_thread = std::this_thread::get_id();
  for (int i = 0; i < argc; ++i) {
    core->argv.emplace_back(argv[i]);
  }
  AppHandle app(core);

  // The services come first: a second launch hands over here, before any toolkit work.
  core->services = std::move(services_);
  for (Service& service : core->services) {
    if (service.init) {
      auto proceed = service.init(app);
      if (!proceed) {
        return std::unexpected(proceed.error());
      }
      if (!*proceed) {
        std::fflush(nullptr);
        _exit(0);
      }
    }
    if (!service.page_script.empty()) {
      core->service_scripts.push_back(service.page_script);
    }
  }

  g_set_prgname(config.package_name.c_str());
  g_set_application_name(config.product_name.c_str());
  core->gtk_app = gtk_application_new(config.identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  AppCore* raw = core.get();
  g_signal_connect(core->gtk_app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* c = static_cast<AppCore*>(data);
                     // The first activation is this launch itself; later ones come from the
                     // desktop asking the running application to come back.
                     if (!c->first_activation_seen) {
                       c->first_activation_seen = true;
                       emit_run_event(*c, RunEvent{RunEventKind::Ready});
                       return;
                     }
                     emit_run_event(*c, RunEvent{RunEventKind::Reopen, true});
                   }),
                   raw);

  GErrorSlot error;
  if (!g_application_register(G_APPLICATION(core->gtk_app), nullptr, error.out())) {
    return fail(error.get() != nullptr ? error.get()->message : "registration failed");
  }
  if (g_application_get_is_remote(G_APPLICATION(core->gtk_app))) {
    // Another instance owns the identifier on the session bus: let it come forward. Whatever
    // the services took on (the single-instance socket bound just now) goes with this launch.
    g_application_activate(G_APPLICATION(core->gtk_app));
    // The request is only queued on the bus connection's own thread; _exit would drop it
    // unsent on a busy machine. Flushing writes it out before this process goes.
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(core->gtk_app))) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    for (Service& service : core->services) {
      if (service.on_exit) {
        service.on_exit();
      }
    }
    std::fflush(nullptr);
    _exit(0);
  }
  // Hidden windows must not let the application end on its own; only an exit request does.
  g_application_hold(G_APPLICATION(core->gtk_app));
  // A session ending or a terminal interrupt ends the program as cleanly as Quit does, so the
  // single-instance socket does not outlive it.
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          run_without_unwinding([data] { static_cast<AppCore*>(data)->handle().exit(0); });
          return G_SOURCE_CONTINUE;
        },
        raw);
  }
  register_local_scheme(*core);

  if (setup_) {
    if (auto done = setup_(app); !done) {
      return std::unexpected(done.error());
    }
  }
  return app;
}

void run_event_loop(const AppHandle& app, RunEventHandler handler) {
  AppCore& core = *app.core();
  core.run_handler = std::move(handler);
  g_application_run(G_APPLICATION(core.gtk_app), 0, nullptr);

  emit_run_event(core, RunEvent{RunEventKind::Exit});
  core.runtime.shutdown();
  for (Service& service : core.services) {
    if (service.on_exit) {
      service.on_exit();
    }
  }
  std::optional<RestartPlan> restart;
  {
    std::lock_guard lock(core.restart_mutex);
    restart = core.restart_plan;
  }
  if (restart) {
    // The old release's windows go before the new one starts; this process only watches now.
    std::vector<GtkWindow*> windows;
    for (auto& [label, record] : core.windows) {
      if (record->window != nullptr) windows.push_back(record->window);
    }
    for (GtkWindow* window : windows) gtk_window_destroy(window);
    for (int i = 0; i < 100 && g_main_context_pending(nullptr); ++i) {
      g_main_context_iteration(nullptr, FALSE);
    }
    std::fflush(nullptr);
    carry_out_restart(*restart, core.argv, process_restart_operations());
    std::fflush(nullptr);
    _exit(0);
  }
  std::fflush(nullptr);
  // Tasks such as a download or a dialog wait are not joined: quitting never waits for them.
  _exit(core.exit_code.load());
}

}  // namespace orvel
