#pragma once

// The running application: the handle every part of the program holds to it, its life-cycle
// events, and the builder and event loop that start and run it. What the handle's services
// take and give (windows, menus, notifications, dialogs, the tray) has a header of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/toolkit/page_command.h"
#include "support/error.h"

namespace orvel {

// Only named here: the program entry builds it and includes its header.
struct EmbeddedConfig;
// The toolkit backend's state, which no code outside the backend sees.
class AppCore;
struct AppBadge;
struct Menu;
struct MenuEvent;
struct MessageDialog;
struct Notification;
struct NotificationEvent;
struct RestartPlan;
class Runtime;
struct TrayBadge;
struct TrayItemSpec;
class Window;
struct WindowSpec;

// --- Application life-cycle events -------------------------------------------------------

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit, Other };

struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  bool has_visible_windows = false;  // only meaningful for Reopen
  // For Reopen: the activation token the desktop sent with its request, if any.
  std::string activation_token{};
};

// A cheap, cloneable reference to the running application, valid on any thread.
class AppHandle {
 public:
  explicit AppHandle(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  std::optional<Window> get_window(std::string_view label) const;
  Result<Window> create_window(const WindowSpec& spec) const;

  Result<void> set_menu(const Menu& menu) const;
  void on_menu_event(std::function<void(const AppHandle&, const MenuEvent&)> handler) const;

  // The activation token that the launch with process id `launcher_pid` announced on the
  // session bus before it handed over, or empty; given out once.
  std::string take_launch_token(int launcher_pid) const;

  // Runs work on the main thread: at once when called there, otherwise posted to the loop.
  void run_on_main(std::function<void()> work) const;
  // Posts work to the loop even from the main thread.
  void post_to_main(std::function<void()> work) const;
  // Runs work on the main thread once the delay has passed.
  void post_to_main_after(std::chrono::milliseconds delay, std::function<void()> work) const;

  // Start-up work that the page's first request does not need goes here, so that nothing
  // stands between the launch and that request on the main thread or in the processor.
  //
  // Runs `work` on the main thread once the first top-level load of the application's first
  // window has been committed (the page's first bytes have arrived and it is about to be
  // shown), in the order the work was handed in. That moment also comes when the load fails,
  // offline for instance, just before the failure is reported to the window's page hooks, so
  // nothing handed in here is lost without a network; and at the latest ten seconds after
  // the application was built, for a server that never answers. Once it has come, `work` runs
  // at once (on the main thread; posted there from any other thread).
  //
  // What belongs here: set-up that the user meets only after the page is there, such as the
  // spelling dictionaries, the watch on the network for the recovery of a failed page, a
  // status item, a read of desktop settings or a notification server's capabilities. What
  // does not: anything the first request or the window's first appearance needs (the window
  // icon, the navigation hooks, the page scripts). Work that blocks belongs on the runtime:
  // hand in a closure that spawns it there and posts its result back.
  void after_first_commit(std::function<void()> work) const;

  // Adds a folder whose image files the icon theme offers by name (the file name without
  // its extension), for a copy of the program that is not installed.
  void add_icon_folder(const std::string& folder) const;

  // Offers a tray item to the desktop's tray host, and again to every host that appears
  // later; without a host nothing is shown and nothing is said. Asynchronous: nothing waits
  // for the bus. Once per run.
  void offer_tray_item(TrayItemSpec spec) const;
  // Shows a badge on the tray item (its attention status and tool tip), or takes it away.
  // From any thread; it holds for a tray item offered later too.
  void set_tray_badge(std::optional<TrayBadge> badge) const;

  // Asks the event loop to end; the process then exits with this code.
  void exit(int code) const;
  // Ends the loop, releases the services and starts a fresh instance of the plan's executable
  // with the same arguments, then watches it as the plan says; never returns.
  [[noreturn]] void restart(RestartPlan plan) const;

  // Page commands: the checker every command must pass, and the handlers of the services.
  void set_command_checker(CommandChecker checker) const;
  void register_command(const std::string& name, CommandHandler handler) const;

  // The notification service: posts in the background; failures are discarded.
  void post_notification(const Notification& notification) const;
  // The badge on the application's icon. The desktop's docks are told of every change, then
  // each hook added with on_app_badge_changed; both on the main thread, whichever thread
  // asked. The badge is cleared when the program ends.
  void set_app_badge(const AppBadge& badge) const;
  // Adds a hook told of every change of the badge (not of the clearing at the end), on the
  // main thread, with the badge now shown.
  void on_app_badge_changed(std::function<void(const AppBadge&)> hook) const;
  // Withdraws a posted notification by the number `posted` gave it; from any thread. Only the
  // server that showed it is asked.
  void close_notification(std::uint32_t id) const;
  // The handler of what the desktop reports about the program's own notifications, run on
  // the main thread. Reports about other programs' notifications never reach it, nor reports
  // from any client but the server that showed the notification. When that server leaves the
  // bus (it ended, or another took its name), each of its notifications is reported closed.
  void on_notification_event(std::function<void(const NotificationEvent&)> handler) const;
  // The dialog service: shows a dialog on the main thread and blocks the calling (non-main)
  // thread until it is answered; true only for the accept button. Nothing when the dialog
  // cannot be shown or the loop ended first.
  std::optional<bool> ask(const MessageDialog& dialog) const;
  // The dialog service without waiting: shows the dialog on the main thread and calls
  // `answer` there once the user has answered (true only for the accept button; closing the
  // dialog any other way declines).
  void ask_then(const MessageDialog& dialog, std::function<void(bool)> answer) const;

  // The tags of the spelling dictionaries installed on this machine ("en_US", "de_DE").
  std::vector<std::string> spelling_dictionaries() const;
  // The download folder the user's desktop names, if it names one.
  std::optional<std::string> user_download_folder() const;

  Runtime& runtime() const;

 private:
  // The backend's state stays the backend's: only it reaches through a handle to it.
  friend struct AppCoreAccess;

  std::shared_ptr<AppCore> core_;
};

// --- Building and running the application ------------------------------------------------

// A platform service as the application builder registers it.
struct Service {
  std::string name;
  // Added to every top-level document at document start, before the window's own scripts.
  std::string page_script;
  // Runs while the application is built, in registration order, before the setup hook.
  // Answering false stops the build: this process handed over and exits with status 0.
  std::function<Result<bool>(const AppHandle&)> init;
  // Runs once the event loop has ended, before the process exits or restarts.
  std::function<void()> on_exit;
};

using SetupHook = std::function<Result<void>(const AppHandle&)>;
using RunEventHandler = std::function<void(const AppHandle&, const RunEvent&)>;

class ApplicationBuilder {
 public:
  ApplicationBuilder& add_service(Service service);
  ApplicationBuilder& setup(SetupHook hook);

  // Builds the application from the configuration: initialises the services in order (a
  // process that hands over exits here with status 0), then calls the setup hook.
  Result<AppHandle> build(const EmbeddedConfig& config, int argc, char** argv);

 private:
  std::vector<Service> services_;
  SetupHook setup_;
};

// Runs the event loop on the main thread. When the loop ends the services are released and
// the process exits with the requested code (or restarts); this never returns.
[[noreturn]] void run_event_loop(const AppHandle& app, RunEventHandler handler);

}  // namespace orvel
