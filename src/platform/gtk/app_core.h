#pragma once

// The toolkit's private state behind AppHandle. Only code in this folder sees it.

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop/launch_tokens.h"
#include "platform/desktop/launcher_entry.h"
#include "platform/desktop/notification_ids.h"
#include "platform/gtk/dbus_registration.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/process/restart_watch.h"
#include "platform/process/runtime.h"
#include "platform/toolkit/app.h"
#include "platform/toolkit/app_badge.h"
#include "platform/toolkit/dialog.h"
#include "platform/toolkit/downloads.h"
#include "platform/toolkit/menu.h"
#include "platform/toolkit/navigation.h"
#include "platform/toolkit/notifications.h"
#include "platform/toolkit/page_events.h"
#include "platform/toolkit/permissions.h"
#include "platform/toolkit/tray.h"
#include "platform/toolkit/window.h"
#include "platform/toolkit/zoom.h"
#include "platform/webview/page_commands.h"
#include "platform/webview/top_level_loads.h"

namespace orvel {

struct WindowRecord {
  std::string label;
  GtkWindow* window = nullptr;  // owned by the toolkit's window list
  WebKitWebView* webview = nullptr;
  NavigationHook navigation_hook;
  NewWindowHook new_window_hook;
  std::vector<std::function<void(const Window&, WindowEvent&)>> event_handlers;
  // The desktop comforts: zoom shortcuts and what becomes of the page's downloads.
  ZoomHook zoom_hook;
  DownloadHooks downloads;
  PermissionHook permission_hook;
  // The top-level loads asked of the engine, to tell its reports on older loads apart.
  TopLevelLoads loads;
  // The number of the document shown: raised with every committed top-level load and when
  // the page's process goes, so that work meant for one document never reaches another.
  std::uint64_t document = 0;
  // The find bar, the document bar and the history gestures (page_tools.cpp).
  std::shared_ptr<struct PageTools> tools;
};

class TrayItemHost;

class AppCore : public std::enable_shared_from_this<AppCore> {
 public:
  GtkApplication* gtk_app = nullptr;
  // The configuration the application was built from; it outlives the application.
  const EmbeddedConfig* config = nullptr;
  std::thread::id main_thread;
  Runtime runtime;

  // Main-thread state.
  std::map<std::string, std::unique_ptr<WindowRecord>, std::less<>> windows;
  std::function<void(const AppHandle&, const MenuEvent&)> menu_handler;
  // The check items of the menu: their action's name and how to read their state.
  std::vector<std::pair<std::string, std::function<bool()>>> menu_checks;
  RunEventHandler run_handler;
  std::vector<Service> services;
  std::vector<std::string> service_scripts;
  bool first_activation_seen = false;
  // Start-up work waiting for the first top-level load to be committed (or to fail); see
  // AppHandle::after_first_commit.
  bool first_commit_seen = false;
  std::vector<std::function<void()>> after_first_commit;
  // Runs the waiting work, once; later calls do nothing.
  void first_commit_reached();
  // What the application's activation that is being emitted came with: an announcement of a
  // launch that hands over next (not an activation of its own), or a desktop's request with
  // the token for this display.
  bool emitting_announcement = false;
  std::string emitting_token;
  // Tokens of launches that announced themselves, waiting for their hand-overs.
  LaunchTokens launch_tokens;
  // No GPU: web views draw on the CPU without compositing.
  bool cpu_rendering = false;

  // Folders added to the icon theme, in order; a tray host is told the first.
  std::vector<std::string> icon_folders;
  // The tray item, once offered and a session bus is there (tray.cpp).
  std::shared_ptr<TrayItemHost> tray;
  // The badge last set, from any thread; a tray item offered later starts with it.
  std::mutex tray_badge_mutex;
  std::optional<TrayBadge> tray_badge;

  // The page command channel: its token, checker and handlers.
  PageCommands commands;

  // The subscription to the desktop style's changes (desktop_style.cpp).
  SignalSubscription desktop_style_changes;

  // The badge the desktop's docks were last told of.
  LauncherEntryState launcher_entry;
  // The session bus the badge went out on. The application lends its connection only while it
  // is registered, which ends with the loop; the clearing at exit comes after that.
  GObjectRef<GDBusConnection> launcher_entry_bus;
  // Who else hears of the badge's changes (on_app_badge_changed).
  std::vector<std::function<void(const AppBadge&)>> app_badge_hooks;
  // The notification service's reports (main thread): the handler, the subscriptions to the
  // server's signals once they are watched, and which server gave which of the program's
  // notifications.
  std::function<void(const NotificationEvent&)> notification_handler;
  std::vector<SignalSubscription> notification_signals;
  NotificationIds notification_ids;

  std::atomic<int> exit_code{0};
  std::atomic<bool> exit_requested{false};
  std::mutex restart_mutex;
  std::optional<RestartPlan> restart_plan;
  std::vector<std::string> argv;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  AppHandle handle() { return AppHandle(shared_from_this()); }
  WindowRecord* find(std::string_view label);
  // The window showing this web view; null for none, or for a view no window holds any more.
  WindowRecord* find(const WebKitWebView* webview);
};

// The way from a handle to the state behind it, which AppHandle gives to this backend alone.
struct AppCoreAccess {
  static const std::shared_ptr<AppCore>& of(const AppHandle& app) { return app.core_; }
};

// A window operation: done at once on the main thread, posted from anywhere else.
Result<void> window_op(const std::shared_ptr<AppCore>& core, const std::string& label,
                       std::function<void(WindowRecord&)> op);

// Implemented in the sibling sources.
Result<void> create_webview_window(AppCore& core, const WindowSpec& spec);
void register_local_scheme(AppCore& core);
Result<void> install_menu(AppCore& core, const Menu& menu);
// Reads the state of every check item of the menu afresh.
void refresh_menu_checks(AppCore& core);
// Reads them again each time a submenu of this window's menu bar opens.
void refresh_menu_checks_on_open(AppCore& core, GtkWidget* menu_bar);
// On the main thread: queues a notification for the one notification worker of the process,
// which tells `notification.posted` the program's number for it once the server has answered.
void enqueue_notification(const std::shared_ptr<AppCore>& core, Notification notification);
// On the main thread, before the first notification is posted: listens to the notification
// server's signals and to who owns its name on the session bus, and hands what concerns the
// program's own notifications to the core's handler.
void watch_notification_signals(AppCore& core);
// Asks the server that showed notification `number` to withdraw it; from the main thread.
void withdraw_notification(AppCore& core, std::uint32_t number);
// Whether `message` is one of the program's own calls to a notification server by its unique
// name (each is asked about once, as it goes out); from any thread. The engine's calls to the
// server by its unique name are taken over (engine_notifications.cpp), the program's are not.
bool take_own_notification_call(GDBusMessage* message);
std::optional<bool> show_message_dialog(AppCore& core, const MessageDialog& dialog);
void show_message_dialog_then(AppCore& core, const MessageDialog& dialog,
                              std::function<void(bool)> answer);
// Tells the desktop that the badge is gone, if one is shown, and waits until the message is
// out: the process exits right after.
void clear_app_badge_at_exit(AppCore& core);
// The desktop comforts of a new web view window (desktop_comforts.cpp and downloads.cpp).
void attach_desktop_comforts(AppCore& core, WindowRecord& record, const WindowSpec& spec);
void watch_downloads(AppCore& core);
void attach_download_menu(WindowRecord& record);
// Reads the desktop's dark or light style from the settings portal without waiting for it, and
// follows its changes (desktop_style.cpp).
void follow_desktop_style(AppCore& core);
// The window's permission requests (permissions.cpp): the guard script that keeps frames from
// asking, added to the content manager of a window that has a permission hook, and the hook.
void add_permission_guard(WebKitUserContentManager* manager);
void attach_permission_requests(AppCore& core, WindowRecord& record, const WindowSpec& spec);
// The window's page tools (page_tools.cpp): the document bar and the find bar, added to `box`
// above the web view, printing, and the history gestures.
void attach_page_tools(AppCore& core, WindowRecord& record, const WindowSpec& spec, GtkBox* box);

}  // namespace orvel
