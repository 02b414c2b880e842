#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/restart_watch.h"
#include "platform/process/runtime.h"
#include "platform/toolkit/app_badge.h"
#include "support/error.h"

namespace orvel {

// Only named here: the program entry builds it and includes its header.
struct EmbeddedConfig;
class AppHandle;
class Window;

// --- Application life-cycle events -------------------------------------------------------

enum class RunEventKind { Ready, Reopen, ExitRequested, Exit, Other };

struct RunEvent {
  RunEventKind kind = RunEventKind::Other;
  bool has_visible_windows = false;  // only meaningful for Reopen
  // For Reopen: the activation token the desktop sent with its request, if any.
  std::string activation_token{};
};

// --- Menus ---------------------------------------------------------------------------------

// The toolkit's standard items; each acts on the focused web view or window.
enum class StandardItem {
  Undo,
  Redo,
  Separator,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  CloseWindow
};

struct MenuItem {
  // Either a custom item (id, text, shortcut) or a standard one.
  std::optional<StandardItem> standard;
  std::string id;
  std::string text;
  std::string shortcut;  // accelerator text such as "CmdOrCtrl+Q"; unparsable means none
  bool enabled = true;
  // Makes a custom item a check item: asked whether it is checked each time its menu opens
  // and again after it was chosen, on the main thread.
  std::function<bool()> checked{};
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool enabled = true;
};

struct Menu {
  std::vector<Submenu> submenus;
};

struct MenuEvent {
  std::string id;
};

// --- Windows -------------------------------------------------------------------------------

enum class WindowEventKind { CloseRequested, Destroyed, Other };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Other;
  // For CloseRequested: set to true to keep the window open.
  bool prevent_close = false;
};

// The context of the page that sent a command, decided by the toolkit, never by the page.
struct PageContext {
  bool local = false;  // served from the toolkit's local page scheme
  std::string url;     // the page's current URL
};

struct PageCommand {
  std::string name;
  std::string window_label;
  std::string webview_label;
  PageContext context;
  std::string payload_json;  // the command's argument as JSON text
  // Which document of the web view sent it: every new top-level document (and a page
  // process that went away) gives the next number, so 0 is never a live one.
  std::uint64_t document = 0;
};

// Decides whether a page command may run; an error carries the refusal text.
using CommandChecker = std::function<Result<void>(const PageCommand&)>;
// Runs a permitted command; the answer is JSON text, an error rejects the page's promise.
using CommandHandler = std::function<Result<std::string>(const AppHandle&, const PageCommand&)>;

// A navigation or new-window request, as far as the engine tells what led to it.
struct NavigationRequest {
  std::string url;
  bool user_gesture = false;  // the user's own input (a click, a key) started it
  bool redirect = false;      // a server redirected an earlier request to this address
  bool link_click = false;    // a link was activated, by the user or by the page's script
  std::string page_url{};     // the address of the page the web view shows
};

enum class NavigationPolicy {
  Allow,     // the navigation proceeds
  Refuse,    // it is cancelled
  Download,  // its address is downloaded (through the download hooks) instead of shown
};

// Answers what becomes of a navigation.
using NavigationHook = std::function<NavigationPolicy(const NavigationRequest& request)>;
// Told of a refused new-window request.
using NewWindowHook = std::function<void(const NavigationRequest& request)>;

// Why a top-level load did not arrive, as far as the program tells the cases apart.
enum class LoadFailureKind {
  Offline,            // no network at all, or none towards the server
  NameNotResolved,    // the server's name does not resolve
  ConnectionRefused,  // nothing listens at the server's address
  ConnectionReset,    // the connection broke off
  TimedOut,           // the server did not answer in time
  Tls,                // the server's certificate or the TLS handshake failed
  Cancelled,          // stopped on purpose: routing, a download, a newer load
  Other,
};

struct LoadFailure {
  std::string url;  // the address that failed
  LoadFailureKind kind = LoadFailureKind::Other;
  std::string detail;  // the engine's own text, for diagnostics only
};

// Why the web view's page process went away.
enum class WebProcessEnd { Crashed, MemoryLimit, Other };

// Told of what happens to the page of a window, on the main thread.
struct PageEventHooks {
  // A top-level load failed; true when the program shows a page of its own instead of the
  // engine's error text.
  std::function<bool(const LoadFailure&)> load_failed;
  // A top-level load of the address arrived (pages shown with show_substitute_page excluded).
  std::function<void(const std::string& url)> load_finished;
  std::function<void(WebProcessEnd)> web_process_gone;
  // The system reports that the network changed.
  std::function<void()> network_changed;
  // The window became visible.
  std::function<void()> shown;
};

// A key of the window, in the menu's shortcut syntax ("CmdOrCtrl+Shift+R", "F5"). It is the
// window's own: it works whatever has the focus inside it, and appears in no menu.
struct WindowShortcut {
  std::string keys;
  std::function<void(const Window&)> action;
};

// --- Desktop comforts ----------------------------------------------------------------------

enum class ZoomCommand { In, Out, Reset };
// Given the page's zoom factor (1.0 shows it at its own size) and what the user asked for,
// answers the factor to show it at.
using ZoomHook = std::function<double(double current, ZoomCommand command)>;

// Why a download ended without its file.
enum class DownloadFailure { Network, Server, Destination, Other };

struct DownloadEnd {
  std::string url;                         // the address downloaded, after any redirects
  std::string destination;                 // full path of the file; empty when none was chosen
  std::string suggested_name;              // the name the server or the page proposed
  std::optional<DownloadFailure> failure;  // none: the file is complete
  std::string detail;  // the engine's own words, the server's status or the destination error
};

// A download the web view is about to make.
struct DownloadRequest {
  std::string url;       // the address to fetch, or the one that answered after redirects
  std::string page_url;  // the address of the page shown in the web view that started it
};

// What the web view asks about each download it is about to make. A download without these
// hooks is never started.
struct DownloadHooks {
  // Whether a download may go ahead; asked for the address requested and again for the one
  // that answered, after any redirects.
  std::function<bool(const DownloadRequest& request)> allow;
  // Whether the web view may offer to download an address from its context menu; only
  // answers, so that such a download is never even begun.
  std::function<bool(const DownloadRequest& request)> offer;
  // The file to write, chosen and reserved for the suggested name; an error is the reason the
  // download fails.
  std::function<Result<std::string>(const std::string& suggested_name)> destination;
  // Told once for every allowed download when it has ended, completed or failed.
  std::function<void(const DownloadEnd&)> ended;
};

// --- Permissions ---------------------------------------------------------------------------

// What a page asks the web view to let it use.
enum class PermissionKind {
  Microphone,
  Camera,
  Screen,  // the display, for screen sharing
  ClipboardRead,
  Geolocation,
  Other,  // anything else the engine asks about
};

struct PermissionRequest {
  // One request may ask for several kinds at once (a microphone and a camera); all or none.
  std::vector<PermissionKind> kinds;
  // Whether the top-level document asked. A backend whose engine does not tell frames apart
  // keeps frames from asking at all and reports every request as the top document's.
  bool top_frame = true;
  std::string page_url;  // the address of the top-level document
};

// Answers a permission request, now or later, on the main thread: `answer` takes true to allow.
using PermissionHook =
    std::function<void(const PermissionRequest& request, std::function<void(bool)> answer)>;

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

// --- Services ------------------------------------------------------------------------------

struct Notification {
  std::string title;
  std::string body;
  std::optional<std::string> sound;
  // The number the service gave (through `posted`) a notification this one takes the place
  // of; 0 for none.
  std::uint32_t replaces_id = 0;
  // Filled in by the service alone: the notification server that gave the one replaced, by
  // its unique name on the bus. A replacement goes to that very server or to none.
  std::string replaces_server;
  // Told on the main thread once the server has answered: the service's number for the
  // notification (never reused, whatever servers come and go), or 0 when it was not posted.
  std::function<void(std::uint32_t id)> posted;
};

// What the desktop reports about a notification the program posted.
enum class NotificationEventKind {
  Clicked,          // its default action was invoked
  Closed,           // dismissed, expired or withdrawn
  ActivationToken,  // the token that lets the coming activation take the focus
};

struct NotificationEvent {
  NotificationEventKind kind = NotificationEventKind::Clicked;
  std::uint32_t id = 0;  // the number `posted` was told
  // ActivationToken; and Clicked of a notification the engine posted for a service worker,
  // whose token the program keeps itself.
  std::string activation_token;
};

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string accept_label;
  std::string decline_label;  // empty: the dialog only tells, with one button
  // Which button Return presses: the accept button unless this is set.
  bool decline_is_default = false;
};

// --- Tray item ---------------------------------------------------------------------------

// One entry of the tray item's menu.
struct TrayMenuEntry {
  std::string id;  // what `chosen` is told
  std::string label;
  // Makes the entry a check entry: asked whether it is checked whenever the host reads it.
  std::function<bool()> checked{};
};

// What the tray item shows beyond its icon and title: a count of unread items, or a mark
// without a number.
struct TrayBadge {
  std::optional<std::uint64_t> count;  // none: the mark
};

// The item a desktop's tray host shows for the running application.
struct TrayItemSpec {
  std::string id;         // the item's stable name, by which a host may remember it
  std::string title;      // its name for the user, also the title of its tool tip
  std::string icon_name;  // found in the icon theme (and in the folders given to it)
  std::vector<TrayMenuEntry> menu;
  std::function<void()> activated;                    // a primary click, on the main thread
  std::function<void(const std::string& id)> chosen;  // a menu entry, on the main thread
  // Told once, on the main thread, whether a tray host was on the session bus when the item
  // was offered (false too without a session bus). A host that comes or goes later is not told.
  std::function<void(bool host_present)> first_look{};
};

// --- The application handle ----------------------------------------------------------------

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

  const std::shared_ptr<AppCore>& core() const { return core_; }

 private:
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
