// The application itself on GTK: the GtkApplication and its event loop, the handle's
// operations on windows and the loop, and the builder that starts the services and the setup.

#include "platform/gtk/app_core.h"

#include <glib-unix.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "config/embedded_config.h"
#include "platform/desktop/activation_announcement.h"
#include "platform/desktop/activation_token.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/window_activation.h"
#include "platform/process/own_environment.h"
#include "platform/process/restart_plan.h"
#include "platform/toolkit/no_unwind.h"
#include "platform/webview/rendering.h"
#include "support/startup_marks.h"

namespace {

// The application class: a GtkApplication that notes what each activation it emits came with.
// A launch that hands over announces its activation token through the application's Activate
// on the session bus (see activation_announcement.h); that announcement keeps the token for
// the hand-over and is no activation of its own, so the window comes forward once per launch.
struct OrvelApplication {
  GtkApplication parent_instance;
};
struct OrvelApplicationClass {
  GtkApplicationClass parent_class;
};

}  // namespace

G_DEFINE_TYPE(OrvelApplication, orvel_application, GTK_TYPE_APPLICATION)

namespace {

constexpr const char* kCoreKey = "orvel-app-core";

orvel::AppCore* core_of(GApplication* app) {
  return static_cast<orvel::AppCore*>(g_object_get_data(G_OBJECT(app), kCoreKey));
}

// Platform data without a token: what GTK is given for an announcement, so that it neither
// keeps the token for some later window nor ends the launch's startup sequence too early.
orvel::GVariantPtr no_platform_data() {
  return orvel::GVariantPtr(
      g_variant_ref_sink(g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)));
}

bool is_announcement(GVariant* platform_data, guint32& launcher_pid) {
  const std::string key(orvel::kHandOverPidKey);
  return platform_data != nullptr &&
         g_variant_lookup(platform_data, key.c_str(), "u", &launcher_pid) && launcher_pid > 0;
}

void orvel_application_before_emit(GApplication* app, GVariant* platform_data) {
  GApplicationClass* parent = G_APPLICATION_CLASS(orvel_application_parent_class);
  orvel::AppCore* core = core_of(app);
  if (core == nullptr || platform_data == nullptr ||
      !g_variant_is_of_type(platform_data, G_VARIANT_TYPE_VARDICT)) {
    parent->before_emit(app, platform_data);
    return;
  }
  const char* activation_token = nullptr;
  const char* desktop_startup_id = nullptr;
  g_variant_lookup(platform_data, "activation-token", "&s", &activation_token);
  g_variant_lookup(platform_data, "desktop-startup-id", "&s", &desktop_startup_id);
  std::string token =
      orvel::token_for_display(orvel::launch_activation(activation_token, desktop_startup_id),
                               orvel::default_display_is_wayland());
  guint32 launcher_pid = 0;
  if (is_announcement(platform_data, launcher_pid)) {
    core->emitting_announcement = true;
    core->launch_tokens.remember(static_cast<int>(launcher_pid), std::move(token));
    parent->before_emit(app, no_platform_data().get());
    return;
  }
  core->emitting_announcement = false;
  core->emitting_token = std::move(token);
  parent->before_emit(app, platform_data);
}

void orvel_application_after_emit(GApplication* app, GVariant* platform_data) {
  GApplicationClass* parent = G_APPLICATION_CLASS(orvel_application_parent_class);
  orvel::AppCore* core = core_of(app);
  const bool announcement = core != nullptr && core->emitting_announcement;
  if (core != nullptr) {
    core->emitting_announcement = false;
    core->emitting_token.clear();
  }
  if (announcement) {
    parent->after_emit(app, no_platform_data().get());
  } else {
    parent->after_emit(app, platform_data);
  }
}

}  // namespace

static void orvel_application_init(OrvelApplication*) {}

static void orvel_application_class_init(OrvelApplicationClass* klass) {
  GApplicationClass* application_class = G_APPLICATION_CLASS(klass);
  application_class->before_emit = orvel_application_before_emit;
  application_class->after_emit = orvel_application_after_emit;
}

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

Window::Window(AppHandle app, std::string label)
    : core_(AppCoreAccess::of(app)), label_(std::move(label)) {}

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

Result<void> Window::show_minimized() const {
  return window_op(core_, label_, [](WindowRecord& r) {
    if (gtk_widget_get_visible(GTK_WIDGET(r.window))) return;
    // Minimised before it is mapped, the window is mapped iconic; presenting it would ask the
    // window manager to activate it, which brings it forward again.
    gtk_window_minimize(r.window);
    gtk_widget_set_visible(GTK_WIDGET(r.window), TRUE);
  });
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
    present_with_activation_token(r.window, activation_token);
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

std::string AppHandle::take_launch_token(int launcher_pid) const {
  return core_->launch_tokens.take(launcher_pid);
}

void AppHandle::run_on_main(std::function<void()> work) const {
  if (core_->on_main_thread()) {
    work();
  } else {
    invoke_on_loop(std::move(work));
  }
}

void AppHandle::post_to_main(std::function<void()> work) const { idle_on_loop(std::move(work)); }

void AppHandle::after_first_commit(std::function<void()> work) const {
  std::shared_ptr<AppCore> core = core_;
  run_on_main([core, work = std::move(work)]() mutable {
    if (core->first_commit_seen) {
      run_without_unwinding(work);
    } else {
      core->after_first_commit.push_back(std::move(work));
    }
  });
}

void AppCore::first_commit_reached() {
  if (first_commit_seen) {
    return;
  }
  first_commit_seen = true;
  mark_startup("after-first-commit");
  // Work handed in while this runs goes straight ahead, after what was already waiting.
  std::vector<std::function<void()>> waiting = std::move(after_first_commit);
  after_first_commit.clear();
  for (std::function<void()>& work : waiting) {
    run_without_unwinding(work);
  }
  mark_startup("after-first-commit-done");
}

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
  // The signals are watched before the first notification goes out, so that no report about
  // it can come before the watch.
  run_on_main([core, notification] {
    watch_notification_signals(*core);
    enqueue_notification(core, notification);
  });
}

void AppHandle::close_notification(std::uint32_t id) const {
  std::shared_ptr<AppCore> core = core_;
  run_on_main([core, id] { withdraw_notification(*core, id); });
}

void AppHandle::on_notification_event(std::function<void(const NotificationEvent&)> handler) const {
  std::shared_ptr<AppCore> core = core_;
  run_on_main([core, handler = std::move(handler)] { core->notification_handler = handler; });
}

std::optional<bool> AppHandle::ask(const MessageDialog& dialog) const {
  return show_message_dialog(*core_, dialog);
}

void AppHandle::ask_then(const MessageDialog& dialog, std::function<void(bool)> answer) const {
  show_message_dialog_then(*core_, dialog, std::move(answer));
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

// The state of the application to build, with what it knows before any service runs. The
// drawing choice is made first, before any thread starts: the environment is not safe to
// change afterwards.
std::shared_ptr<AppCore> new_core(const EmbeddedConfig& config, int argc, char** argv) {
  const bool cpu_rendering = prefer_cpu_rendering_without_gpu();
  auto core = std::make_shared<AppCore>();
  core->cpu_rendering = cpu_rendering;
  core->config = &config;
  core->main_thread = std::this_thread::get_id();
  for (int i = 0; i < argc; ++i) {
    core->argv.emplace_back(argv[i]);
  }
  return core;
}

// Ends a launch that handed over to the running instance, with status 0: its output is
// written out, and nothing else is torn down.
[[noreturn]] void exit_handed_over() {
  std::fflush(nullptr);
  _exit(0);
}

// The services' exit hooks, in registration order.
void run_service_exits(AppCore& core) {
  for (Service& service : core.services) {
    if (service.on_exit) {
      service.on_exit();
    }
  }
}

// Initialises the services in registration order and gathers their page scripts. A service
// that answers false has handed this launch over: the process ends here, with status 0.
Result<void> init_services(AppCore& core, const AppHandle& app) {
  for (Service& service : core.services) {
    if (service.init) {
      auto proceed = service.init(app);
      if (!proceed) {
        return std::unexpected(proceed.error());
      }
      if (!*proceed) {
        exit_handed_over();
      }
    }
    if (!service.page_script.empty()) {
      core.service_scripts.push_back(service.page_script);
    }
  }
  return {};
}

// Names the program to GLib and creates the toolkit's application for the identifier, whose
// activations are reported as run events. An invalid identifier fails before it is created.
Result<void> create_application(AppCore& core) {
  const EmbeddedConfig& config = *core.config;
  g_set_prgname(config.package_name.c_str());
  g_set_application_name(config.product_name.c_str());
  if (!g_application_id_is_valid(config.identifier.c_str())) {
    return fail("the application identifier `" + config.identifier + "` is not valid");
  }
  core.gtk_app = GTK_APPLICATION(g_object_new(orvel_application_get_type(), "application-id",
                                              config.identifier.c_str(), "flags",
                                              G_APPLICATION_DEFAULT_FLAGS, nullptr));
  AppCore* raw = &core;
  g_object_set_data(G_OBJECT(core.gtk_app), kCoreKey, raw);
  g_signal_connect(core.gtk_app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* c = static_cast<AppCore*>(data);
                     // A launch's announcement: the hand-over that follows brings the window.
                     if (c->emitting_announcement) {
                       return;
                     }
                     // The first activation is this launch itself; later ones come from the
                     // desktop asking the running application to come back.
                     if (!c->first_activation_seen) {
                       c->first_activation_seen = true;
                       emit_run_event(*c, RunEvent{RunEventKind::Ready});
                       return;
                     }
                     emit_run_event(*c, RunEvent{RunEventKind::Reopen, true, c->emitting_token});
                   }),
                   raw);
  return {};
}

// Another instance owns the identifier on the session bus: let it come forward. Whatever the
// services took on (the single-instance socket bound just now) goes with this launch, which
// ends here with status 0.
[[noreturn]] void hand_over_to_bus_owner(AppCore& core) {
  g_application_activate(G_APPLICATION(core.gtk_app));
  // The request is only queued on the bus connection's own thread; _exit would drop it
  // unsent on a busy machine. Flushing writes it out before this process goes.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(core.gtk_app))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  run_service_exits(core);
  exit_handed_over();
}

// Registers the application on the session bus. Only the first instance returns: a later one
// hands over to it and ends.
Result<void> register_or_hand_over(AppCore& core) {
  GErrorSlot error;
  if (!g_application_register(G_APPLICATION(core.gtk_app), nullptr, error.out())) {
    return fail(error.get() != nullptr ? error.get()->message : "registration failed");
  }
  if (g_application_get_is_remote(G_APPLICATION(core.gtk_app))) {
    hand_over_to_bus_owner(core);
  }
  return {};
}

// The application ends on an exit request alone: hidden windows must not let it end on its
// own, and a session ending or a terminal interrupt ends it as cleanly as Quit does, so the
// single-instance socket does not outlive it.
void end_only_on_request(AppCore& core) {
  g_application_hold(G_APPLICATION(core.gtk_app));
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal_number,
        +[](gpointer data) -> gboolean {
          run_without_unwinding([data] { static_cast<AppCore*>(data)->handle().exit(0); });
          return G_SOURCE_CONTINUE;
        },
        &core);
  }
}

// A server that never answers must not hold back what waits for the first commit for good.
void bound_first_commit_wait(const std::shared_ptr<AppCore>& core, const AppHandle& app) {
  std::weak_ptr<AppCore> weak = core;
  app.post_to_main_after(std::chrono::seconds(10), [weak] {
    if (std::shared_ptr<AppCore> waiting = weak.lock()) {
      waiting->first_commit_reached();
    }
  });
}

}  // namespace

Result<AppHandle> ApplicationBuilder::build(const EmbeddedConfig& config, int argc, char** argv) {
  std::shared_ptr<AppCore> core = new_core(config, argc, argv);
  AppHandle app(core);

  // The services come first: a second launch hands over here, before any toolkit work.
  core->services = std::move(services_);
  if (auto initialised = init_services(*core, app); !initialised) {
    return std::unexpected(initialised.error());
  }
  mark_startup("services");

  if (auto created = create_application(*core); !created) {
    return std::unexpected(created.error());
  }
  if (auto registered = register_or_hand_over(*core); !registered) {
    return std::unexpected(registered.error());
  }
  end_only_on_request(*core);
  follow_desktop_style(*core);
  register_local_scheme(*core);

  if (setup_) {
    if (auto done = setup_(app); !done) {
      return std::unexpected(done.error());
    }
  }
  bound_first_commit_wait(core, app);
  mark_startup("setup-done");
  return app;
}

void run_event_loop(const AppHandle& app, RunEventHandler handler) {
  AppCore& core = *AppCoreAccess::of(app);
  core.run_handler = std::move(handler);
  g_application_run(G_APPLICATION(core.gtk_app), 0, nullptr);

  emit_run_event(core, RunEvent{RunEventKind::Exit});
  core.runtime.shutdown();
  // A badge left on the dock would announce unread items of a program that is gone.
  clear_app_badge_at_exit(core);
  run_service_exits(core);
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
