// The web view window: its navigation and new-window policy, its page commands, its page
// scripts and the local page scheme, put together when a window is created.

#include <cstring>
#include <optional>
#include <string_view>

#include "config/embedded_config.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/engine_notifications.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/page_events.h"
#include "platform/toolkit/no_unwind.h"
#include "platform/webview/bridge_script.h"
#include "platform/webview/local_pages.h"
#include "platform/webview/page_commands.h"
#include "support/startup_marks.h"

namespace orvel {
namespace {

// Each script the user content manager holds is its own reference to give back.
using UserScriptPtr = std::unique_ptr<WebKitUserScript, FreeWith<webkit_user_script_unref>>;

struct WebViewData {
  std::weak_ptr<AppCore> core;
  std::string label;
};

// The request as the hooks see it: the address, what led there, and the page shown.
NavigationRequest navigation_request(WebKitWebView* webview, WebKitNavigationAction* action) {
  NavigationRequest request;
  WebKitURIRequest* uri_request =
      action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = uri_request != nullptr ? webkit_uri_request_get_uri(uri_request) : nullptr;
  request.url = uri != nullptr ? uri : "";
  request.user_gesture = action != nullptr && webkit_navigation_action_is_user_gesture(action);
  request.redirect = action != nullptr && webkit_navigation_action_is_redirect(action);
  request.link_click = action != nullptr && webkit_navigation_action_get_navigation_type(action) ==
                                                WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  const char* page = webkit_web_view_get_uri(webview);
  request.page_url = page != nullptr ? page : "";
  return request;
}

NavigationRequest navigation_request(WebKitWebView* webview, WebKitPolicyDecision* decision) {
  return navigation_request(webview, webkit_navigation_policy_decision_get_navigation_action(
                                         WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
}

// A navigation in the view goes ahead only where the window's hook allows it.
void decide_navigation(WebKitWebView* webview, WindowRecord* record,
                       WebKitPolicyDecision* decision) {
  NavigationPolicy policy = NavigationPolicy::Allow;
  if (record != nullptr && record->navigation_hook) {
    policy = record->navigation_hook(navigation_request(webview, decision));
  }
  if (record != nullptr) {
    record->loads.policy_asked();
  }
  switch (policy) {
    case NavigationPolicy::Allow:
      webkit_policy_decision_use(decision);
      mark_startup("policy-answered");
      break;
    case NavigationPolicy::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
    case NavigationPolicy::Download:
      webkit_policy_decision_download(decision);
      break;
  }
}

// A new browsing context is never created; the hook decides where the address goes.
void decide_new_window(WebKitWebView* webview, WindowRecord* record,
                       WebKitPolicyDecision* decision) {
  const NavigationRequest request = navigation_request(webview, decision);
  webkit_policy_decision_ignore(decision);
  if (record != nullptr && record->new_window_hook) {
    NewWindowHook hook = record->new_window_hook;
    hook(request);
  }
}

gboolean on_decide_policy(WebKitWebView* webview, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
      decide_navigation(webview, core->find(webview), decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      decide_new_window(webview, core->find(webview), decision);
      return TRUE;
    default:
      return FALSE;  // responses keep the web view's own handling
  }
}

GtkWidget* on_create(WebKitWebView* webview, WebKitNavigationAction* action, gpointer data) {
  auto* core = static_cast<AppCore*>(data);
  WindowRecord* record = core->find(webview);
  if (record != nullptr && record->new_window_hook) {
    NewWindowHook hook = record->new_window_hook;
    hook(navigation_request(webview, action));
  }
  return nullptr;  // window.open yields null
}

std::optional<std::string> text_property(JSCValue* object, const char* name) {
  auto value = GObjectRef<JSCValue>::adopt(jsc_value_object_get_property(object, name));
  if (!jsc_value_is_string(value.get())) {
    return std::nullopt;
  }
  GCharPtr chars(jsc_value_to_string(value.get()));
  return std::string(chars.get());
}

// Answers one page command. The page supplies only the command name, its argument and the
// bridge's token; the window, the web view and the page context are the toolkit's own
// knowledge. Nothing may unwind into WebKit from here.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  try {
    auto* view_data = static_cast<WebViewData*>(data);
    std::shared_ptr<AppCore> core = view_data->core.lock();
    if (!core) {
      webkit_script_message_reply_return_error_message(reply, "application has ended");
      return TRUE;
    }
    PageMessage message;
    if (jsc_value_is_object(value)) {
      message.command = text_property(value, "cmd");
      message.payload = text_property(value, "payload");
      message.token = text_property(value, "token");
    }
    PageCommand sender;
    sender.window_label = view_data->label;
    sender.webview_label = view_data->label;
    if (WindowRecord* record = core->find(view_data->label)) {
      const char* uri = webkit_web_view_get_uri(record->webview);
      sender.context.url = uri != nullptr ? uri : "";
      sender.context.local = is_local_page(sender.context.url);
      sender.document = record->document;
    }
    Result<std::string> answer = core->commands.answer(core->handle(), message, std::move(sender));
    if (!answer) {
      webkit_script_message_reply_return_error_message(reply, answer.error().message.c_str());
      return TRUE;
    }
    JSCContext* context = jsc_value_get_context(value);
    auto result = GObjectRef<JSCValue>::adopt(jsc_value_new_string(context, answer->c_str()));
    webkit_script_message_reply_return_value(reply, result.get());
  } catch (...) {
    webkit_script_message_reply_return_error_message(reply, "page command failed");
  }
  return TRUE;
}

gboolean on_close_request(GtkWindow*, gpointer data) {
  auto* view_data = static_cast<WebViewData*>(data);
  std::shared_ptr<AppCore> core = view_data->core.lock();
  if (!core) {
    return FALSE;
  }
  WindowRecord* record = core->find(view_data->label);
  if (record == nullptr) {
    return FALSE;
  }
  WindowEvent event{WindowEventKind::CloseRequested};
  Window window(core->handle(), view_data->label);
  // Handlers may be added while one runs; iterate over a copy.
  auto handlers = record->event_handlers;
  for (auto& handler : handlers) {
    run_without_unwinding([&] { handler(window, event); });
  }
  return event.prevent_close ? TRUE : FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto* view_data = static_cast<WebViewData*>(data);
  if (std::shared_ptr<AppCore> core = view_data->core.lock()) {
    if (WindowRecord* record = core->find(view_data->label)) {
      WindowEvent event{WindowEventKind::Destroyed};
      Window window(core->handle(), view_data->label);
      auto handlers = record->event_handlers;
      for (auto& handler : handlers) {
        run_without_unwinding([&] { handler(window, event); });
      }
      core->windows.erase(view_data->label);
    }
  }
}

// On the first map the web view's size request has done its work. Only this handler goes:
// others on the window's "map" carry the web view as their data too.
void release_size_request(GtkWidget* mapped, gpointer view) {
  g_signal_handlers_disconnect_matched(
      mapped, static_cast<GSignalMatchType>(G_SIGNAL_MATCH_FUNC | G_SIGNAL_MATCH_DATA), 0, 0,
      nullptr, reinterpret_cast<gpointer>(&release_size_request), view);
  g_idle_add_full(
      G_PRIORITY_LOW,
      +[](gpointer v) -> gboolean {
        gtk_widget_set_size_request(GTK_WIDGET(v), -1, -1);
        return G_SOURCE_REMOVE;
      },
      g_object_ref(view), g_object_unref);
}

void add_script(WebKitUserContentManager* manager, const std::string& source) {
  UserScriptPtr script(webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr,
                                              nullptr));
  webkit_user_content_manager_add_script(manager, script.get());
}

void serve_local_page(WebKitURISchemeRequest* request, gpointer data) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const std::string key = local_asset_key(path != nullptr ? path : "");
  std::optional<std::string> body = static_cast<const EmbeddedConfig*>(data)->asset(key);
  if (!body) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  GBytesPtr bytes(g_bytes_new(body->data(), body->size()));
  auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  webkit_uri_scheme_request_finish(request, stream.get(), static_cast<gint64>(body->size()),
                                   "text/html");
}

}  // namespace

void register_local_scheme(AppCore& core) {
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(context, kLocalScheme, serve_local_page,
                                         const_cast<EmbeddedConfig*>(core.config), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kLocalScheme);
}

Result<void> create_webview_window(AppCore& core, const WindowSpec& spec) {
  auto record = std::make_unique<WindowRecord>();
  record->label = spec.label;
  // The hooks run inside WebKit's signal emission: a failure there cancels the navigation.
  record->navigation_hook = without_unwinding(spec.navigation_hook, NavigationPolicy::Refuse);
  record->new_window_hook = without_unwinding(spec.new_window_hook);

  auto manager = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  add_script(manager.get(), bridge_script(core.commands.token()));
  for (const std::string& script : core.service_scripts) {
    add_script(manager.get(), script);
  }
  for (const std::string& script : spec.page_scripts) {
    add_script(manager.get(), script);
  }
  if (spec.permission_hook) {
    add_permission_guard(manager.get());
  }
  if (!spec.worker_notification_origin.empty()) {
    keep_frames_from_notifications(manager.get());
  }
  // Owned here until the window's destroy handler takes it over.
  auto view_data = std::make_unique<WebViewData>(core.weak_from_this(), spec.label);
  webkit_user_content_manager_register_script_message_handler_with_reply(
      manager.get(), kBridgeChannelName, nullptr);
  g_signal_connect(
      manager.get(),
      (std::string("script-message-with-reply-received::") + kBridgeChannelName).c_str(),
      G_CALLBACK(on_script_message), view_data.get());

  // The default network session keeps storage on disk; cookies need a store of their own
  // there too, so users stay signed in across restarts.
  WebKitNetworkSession* session = webkit_network_session_get_default();
  static bool cookies_persistent = false;
  if (!cookies_persistent) {
    cookies_persistent = true;
    WebKitWebsiteDataManager* data = webkit_network_session_get_website_data_manager(session);
    const char* base = webkit_website_data_manager_get_base_data_directory(data);
    if (base != nullptr) {
      GCharPtr path(g_build_filename(base, "cookies.sqlite", nullptr));
      webkit_cookie_manager_set_persistent_storage(
          webkit_network_session_get_cookie_manager(session), path.get(),
          WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    }
  }
  GtkWidget* webview = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager",
                                               manager.get(), "network-session", session, nullptr));
  manager.reset();  // the web view holds its own reference
  if (webview == nullptr) {
    return fail("the web view could not be created");
  }
  record->webview = WEBKIT_WEB_VIEW(webview);
  if (core.cpu_rendering) {
    // Compositing would only emulate a GPU; painting straight into memory starts sooner.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(record->webview),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }
  g_signal_connect(webview, "decide-policy", G_CALLBACK(on_decide_policy), &core);
  g_signal_connect(webview, "create", G_CALLBACK(on_create), &core);
  // Before the first load: the page may ask as soon as it runs.
  attach_permission_requests(core, *record, spec);
  if (!spec.worker_notification_origin.empty()) {
    allow_worker_notifications(core, spec.worker_notification_origin);
    attach_page_notification_answers(record->webview);
  }
  // The page's processes take the longest to start: set them going before building the window
  // around the view. The record is in place first, so navigation decisions find their hooks.
  WindowRecord* placed = record.get();
  core.windows[spec.label] = std::move(record);
  placed->loads.request(TopLevelLoads::Kind::Address);
  mark_startup("load-requested");
  webkit_web_view_load_uri(placed->webview, spec.url.c_str());

  GtkWidget* window = gtk_application_window_new(core.gtk_app);
  placed->window = GTK_WINDOW(window);
  gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
  // The inner size is the web view's: the menu bar, and on some desktops a title bar drawn
  // by the toolkit, come on top of it. The web view asks for exactly that size until the
  // window is first shown; then the request is dropped so the user may resize freely.
  gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), FALSE);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  if (GMenuModel* model = gtk_application_get_menubar(core.gtk_app)) {
    GtkWidget* menu_bar = gtk_popover_menu_bar_new_from_model(model);
    refresh_menu_checks_on_open(core, menu_bar);
    gtk_box_append(GTK_BOX(box), menu_bar);
  }
  gtk_widget_set_vexpand(webview, TRUE);
  gtk_widget_set_hexpand(webview, TRUE);
  gtk_widget_set_size_request(webview, spec.width, spec.height);
  attach_page_tools(core, *placed, spec, GTK_BOX(box));
  gtk_box_append(GTK_BOX(box), webview);
  gtk_window_set_default_size(GTK_WINDOW(window), spec.width, spec.height);
  g_signal_connect(window, "map", G_CALLBACK(release_size_request), webview);
  gtk_window_set_child(GTK_WINDOW(window), box);
  gtk_window_set_icon_name(GTK_WINDOW(window), core.config->identifier.c_str());
  g_signal_connect(window, "close-request", G_CALLBACK(on_close_request), view_data.get());
  g_signal_connect_data(
      window, "destroy", G_CALLBACK(on_destroy), view_data.release(),
      [](gpointer data, GClosure*) { delete static_cast<WebViewData*>(data); }, G_CONNECT_DEFAULT);
  attach_desktop_comforts(core, *placed, spec);

  if (spec.visible) {
    gtk_window_present(GTK_WINDOW(window));
    gtk_widget_grab_focus(webview);
  } else {
    // A hidden window still needs its widgets realised so the page loads and runs.
    gtk_widget_realize(window);
  }
  attach_page_events(core, *placed, spec);
  return {};
}

}  // namespace orvel
