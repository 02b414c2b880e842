// What a browser window offers around its page and a bare web view does not: a way back from
// a document the engine shows by itself, find in page, printing, and the mouse's and the
// touchpad's history gestures. The decisions (what a bare document is, which button goes where,
// how a count reads) are the portable helpers'; this only builds the widgets and calls WebKit.

#include <optional>
#include <string>

#include "platform/gtk/app_core.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/toolkit/no_unwind.h"
#include "platform/webview/page_tools.h"

namespace orvel {

// Lives as long as the window's record; the widgets belong to the window.
struct PageTools {
  std::weak_ptr<AppCore> core;
  std::string label;
  WebKitWebView* webview = nullptr;
  GtkWindow* window = nullptr;
  std::optional<DocumentBar> document;
  GtkWidget* document_bar = nullptr;  // null for a window without one
  bool bare_document = false;
  GtkSearchBar* find_bar = nullptr;
  GtkEditable* find_entry = nullptr;
  GtkLabel* find_count = nullptr;
};

namespace {

// The engine counts up to this many matches; more read as "More than 1000 matches".
constexpr guint kFindLimit = 1000;
constexpr auto kFindOptions = static_cast<WebKitFindOptions>(WEBKIT_FIND_OPTIONS_CASE_INSENSITIVE |
                                                             WEBKIT_FIND_OPTIONS_WRAP_AROUND);

PageTools* tools_of(WindowRecord& record) { return record.tools.get(); }

// --- The document bar ----------------------------------------------------------------------

std::string current_uri(const PageTools& tools) {
  const char* uri = webkit_web_view_get_uri(tools.webview);
  return uri != nullptr ? uri : "";
}

void leave_document(PageTools& tools) {
  if (webkit_web_view_can_go_back(tools.webview)) {
    webkit_web_view_go_back(tools.webview);
    return;
  }
  if (!tools.document) return;
  // Opened straight from a relaunch or a link with no page before it: the application itself.
  std::shared_ptr<AppCore> core = tools.core.lock();
  if (WindowRecord* record = core ? core->find(tools.label) : nullptr) {
    record->loads.request(TopLevelLoads::Kind::Address);
  }
  webkit_web_view_load_uri(tools.webview, tools.document->home_url.c_str());
}

void on_document_back(GtkButton*, gpointer data) {
  run_without_unwinding([data] { leave_document(*static_cast<PageTools*>(data)); });
}

void on_document_save(GtkButton*, gpointer data) {
  auto* tools = static_cast<PageTools*>(data);
  // Through the session's downloads, so the window's download hooks decide and announce it.
  const std::string uri = current_uri(*tools);
  if (!uri.empty()) {
    GObjectRef<WebKitDownload>::adopt(webkit_web_view_download_uri(tools->webview, uri.c_str()));
  }
}

void on_document_open(GtkButton*, gpointer data) {
  auto* tools = static_cast<PageTools*>(data);
  const std::string uri = current_uri(*tools);
  if (!uri.empty() && tools->document && tools->document->open_in_browser) {
    auto open = tools->document->open_in_browser;
    run_without_unwinding([&open, &uri] { open(uri); });
  }
}

GtkWidget* labelled_button(const std::string& text, GCallback callback, PageTools* tools) {
  GtkWidget* button = gtk_button_new_with_label(text.c_str());
  g_signal_connect(button, "clicked", callback, tools);
  return button;
}

GtkWidget* build_document_bar(PageTools& tools) {
  const DocumentBar& spec = *tools.document;
  GtkWidget* bar =
      GTK_WIDGET(g_object_new(GTK_TYPE_BOX, "orientation", GTK_ORIENTATION_HORIZONTAL, "spacing", 6,
                              "accessible-role", GTK_ACCESSIBLE_ROLE_TOOLBAR, nullptr));
  gtk_widget_add_css_class(bar, "toolbar");
  GtkWidget* back = labelled_button(spec.back_label, G_CALLBACK(on_document_back), &tools);
  gtk_widget_set_hexpand(back, FALSE);
  gtk_box_append(GTK_BOX(bar), back);
  GtkWidget* gap = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(gap, TRUE);
  gtk_box_append(GTK_BOX(bar), gap);
  gtk_box_append(GTK_BOX(bar),
                 labelled_button(spec.save_label, G_CALLBACK(on_document_save), &tools));
  gtk_box_append(GTK_BOX(bar),
                 labelled_button(spec.open_label, G_CALLBACK(on_document_open), &tools));
  gtk_widget_set_visible(bar, FALSE);
  return bar;
}

// The MIME type of the document the web view has just committed to.
std::string main_resource_type(WebKitWebView* webview) {
  WebKitWebResource* resource = webkit_web_view_get_main_resource(webview);
  WebKitURIResponse* response =
      resource != nullptr ? webkit_web_resource_get_response(resource) : nullptr;
  const char* type = response != nullptr ? webkit_uri_response_get_mime_type(response) : nullptr;
  return type != nullptr ? type : "";
}

void on_page_committed(WebKitWebView* webview, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* tools = static_cast<PageTools*>(data);
  const bool bare = is_bare_document(main_resource_type(webview));
  tools->bare_document = bare;
  if (tools->document_bar == nullptr) return;
  const bool was_shown = gtk_widget_get_visible(tools->document_bar);
  gtk_widget_set_visible(tools->document_bar, bare);
  if (bare && !was_shown && gtk_widget_has_focus(GTK_WIDGET(webview))) {
    // A picture or a file takes no keys of its own: the way back is the first thing a
    // keyboard or a screen reader meets.
    gtk_widget_child_focus(tools->document_bar, GTK_DIR_TAB_FORWARD);
  } else if (!bare && was_shown) {
    gtk_widget_grab_focus(GTK_WIDGET(webview));
  }
}

// --- The find bar --------------------------------------------------------------------------

std::string entry_text(const PageTools& tools) {
  const char* text = gtk_editable_get_text(tools.find_entry);
  return text != nullptr ? text : "";
}

void set_count_text(PageTools& tools, const std::string& text) {
  gtk_label_set_text(tools.find_count, text.c_str());
}

void search(PageTools& tools) {
  WebKitFindController* finder = webkit_web_view_get_find_controller(tools.webview);
  const std::string text = entry_text(tools);
  if (text.empty()) {
    webkit_find_controller_search_finish(finder);
    set_count_text(tools, "");
    return;
  }
  // A changed text finds from the top of the page: the engine would start after the match of
  // the text before it, so typing a word letter by letter would land on a later match.
  webkit_find_controller_search_finish(finder);
  webkit_find_controller_search(finder, text.c_str(), kFindOptions, kFindLimit);
  webkit_find_controller_count_matches(finder, text.c_str(), kFindOptions, kFindLimit);
}

void step(PageTools& tools, bool backwards) {
  WebKitFindController* finder = webkit_web_view_get_find_controller(tools.webview);
  const char* current = webkit_find_controller_get_search_text(finder);
  if (current == nullptr || entry_text(tools) != current) {
    search(tools);  // the first match of a new text, not the second
    return;
  }
  if (backwards) {
    webkit_find_controller_search_previous(finder);
  } else {
    webkit_find_controller_search_next(finder);
  }
}

void on_find_changed(GtkSearchEntry*, gpointer data) { search(*static_cast<PageTools*>(data)); }
void on_find_activate(GtkSearchEntry*, gpointer data) {
  step(*static_cast<PageTools*>(data), false);
}
void on_find_next_match(GtkSearchEntry*, gpointer data) {
  step(*static_cast<PageTools*>(data), false);
}
void on_find_previous_match(GtkSearchEntry*, gpointer data) {
  step(*static_cast<PageTools*>(data), true);
}
void on_find_next_button(GtkButton*, gpointer data) { step(*static_cast<PageTools*>(data), false); }
void on_find_previous_button(GtkButton*, gpointer data) {
  step(*static_cast<PageTools*>(data), true);
}

gboolean on_find_shift_return(GtkWidget*, GVariant*, gpointer data) {
  step(*static_cast<PageTools*>(data), true);
  return TRUE;
}

void on_counted(WebKitFindController*, guint count, gpointer data) {
  auto* tools = static_cast<PageTools*>(data);
  if (!gtk_search_bar_get_search_mode(tools->find_bar)) return;
  // The engine reports a count past the limit as the largest number it has.
  set_count_text(*tools, find_match_text(count, kFindLimit));
}

void on_not_found(WebKitFindController*, gpointer data) {
  auto* tools = static_cast<PageTools*>(data);
  if (!gtk_search_bar_get_search_mode(tools->find_bar) || entry_text(*tools).empty()) return;
  set_count_text(*tools, find_match_text(0, kFindLimit));
}

// Escape, the close button, or anything else that closes the bar: the highlights go with it
// and the keys go back to the page.
void on_find_mode(GObject*, GParamSpec*, gpointer data) {
  auto* tools = static_cast<PageTools*>(data);
  if (gtk_search_bar_get_search_mode(tools->find_bar)) return;
  webkit_find_controller_search_finish(webkit_web_view_get_find_controller(tools->webview));
  set_count_text(*tools, "");
  gtk_widget_grab_focus(GTK_WIDGET(tools->webview));
}

GtkWidget* icon_button(const char* icon, const char* name, GCallback callback, PageTools* tools) {
  GtkWidget* button = gtk_button_new_from_icon_name(icon);
  gtk_widget_set_tooltip_text(button, name);
  gtk_accessible_update_property(GTK_ACCESSIBLE(button), GTK_ACCESSIBLE_PROPERTY_LABEL, name, -1);
  g_signal_connect(button, "clicked", callback, tools);
  return button;
}

GtkWidget* build_find_bar(PageTools& tools) {
  GtkWidget* bar = gtk_search_bar_new();
  tools.find_bar = GTK_SEARCH_BAR(bar);
  gtk_search_bar_set_show_close_button(tools.find_bar, TRUE);
  GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  GtkWidget* entry = gtk_search_entry_new();
  tools.find_entry = GTK_EDITABLE(entry);
  gtk_widget_set_size_request(entry, 280, -1);
  gtk_accessible_update_property(GTK_ACCESSIBLE(entry), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                 "Find in page", -1);
  g_object_set(entry, "placeholder-text", "Find in page", nullptr);
  g_signal_connect(entry, "search-changed", G_CALLBACK(on_find_changed), &tools);
  g_signal_connect(entry, "activate", G_CALLBACK(on_find_activate), &tools);
  g_signal_connect(entry, "next-match", G_CALLBACK(on_find_next_match), &tools);
  g_signal_connect(entry, "previous-match", G_CALLBACK(on_find_previous_match), &tools);
  // Shift+Return goes back, as in browsers; the entry itself only knows Return.
  GtkEventController* keys = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  for (guint key : {GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_ISO_Enter}) {
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(keys),
        gtk_shortcut_new(gtk_keyval_trigger_new(key, GDK_SHIFT_MASK),
                         gtk_callback_action_new(on_find_shift_return, &tools, nullptr)));
  }
  gtk_widget_add_controller(entry, keys);
  gtk_box_append(GTK_BOX(row), entry);
  gtk_box_append(GTK_BOX(row), icon_button("go-up-symbolic", "Previous match",
                                           G_CALLBACK(on_find_previous_button), &tools));
  gtk_box_append(GTK_BOX(row), icon_button("go-down-symbolic", "Next match",
                                           G_CALLBACK(on_find_next_button), &tools));
  GtkWidget* count = gtk_label_new("");
  tools.find_count = GTK_LABEL(count);
  gtk_widget_set_margin_start(count, 6);
  gtk_box_append(GTK_BOX(row), count);
  gtk_search_bar_set_child(tools.find_bar, row);
  gtk_search_bar_connect_entry(tools.find_bar, tools.find_entry);
  g_signal_connect(bar, "notify::search-mode-enabled", G_CALLBACK(on_find_mode), &tools);

  WebKitFindController* finder = webkit_web_view_get_find_controller(tools.webview);
  g_signal_connect(finder, "counted-matches", G_CALLBACK(on_counted), &tools);
  g_signal_connect(finder, "failed-to-find-text", G_CALLBACK(on_not_found), &tools);
  return bar;
}

void open_find_bar(PageTools& tools) {
  const bool was_open = gtk_search_bar_get_search_mode(tools.find_bar);
  gtk_search_bar_set_search_mode(tools.find_bar, TRUE);
  gtk_widget_grab_focus(GTK_WIDGET(tools.find_entry));
  gtk_editable_select_region(tools.find_entry, 0, -1);
  if (!was_open) search(tools);  // closing empties the entry; any text left in it finds again
}

// --- Printing ------------------------------------------------------------------------------

void run_print_dialog(PageTools& tools, WebKitPrintOperation* operation) {
  const WebKitPrintOperationResponse response =
      webkit_print_operation_run_dialog(operation, tools.window);
  if (response != WEBKIT_PRINT_OPERATION_RESPONSE_PRINT) return;
  // The page is printed after the dialog has closed; the operation lives until it is done.
  g_object_ref(operation);
  auto release = +[](WebKitPrintOperation* op, gpointer) { g_object_unref(op); };
  g_signal_connect(operation, "finished", G_CALLBACK(release), nullptr);
}

// A page's own window.print(): the same dialog as the menu's, over this window.
gboolean on_page_print(WebKitWebView*, WebKitPrintOperation* operation, gpointer data) {
  run_print_dialog(*static_cast<PageTools*>(data), operation);
  return TRUE;
}

// --- History gestures ----------------------------------------------------------------------

void on_history_button(GtkGestureClick* gesture, int, double, double, gpointer data) {
  auto* tools = static_cast<PageTools*>(data);
  const std::optional<HistoryStep> step =
      history_step_for_button(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)));
  if (!step) return;
  // Taken here, so the page sees no click of a button it has no use for.
  gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
  if (*step == HistoryStep::Back) {
    webkit_web_view_go_back(tools->webview);
  } else {
    webkit_web_view_go_forward(tools->webview);
  }
}

// The engine's own two-finger swipe (its back-forward navigation gestures) stays off: with it on,
// WebKitGTK 2.50 and 2.52 leave the window blank for the page shown after its web process
// ended.
void attach_history_gestures(PageTools& tools) {
  GtkGesture* click = gtk_gesture_click_new();
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);  // every button; 8 and 9 act
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  g_signal_connect(click, "pressed", G_CALLBACK(on_history_button), &tools);
  gtk_widget_add_controller(GTK_WIDGET(tools.webview), GTK_EVENT_CONTROLLER(click));
}

// Runs `op` with the window's tools, on the main thread.
Result<void> tools_op(const std::shared_ptr<AppCore>& core, const std::string& label,
                      std::function<void(PageTools&)> op) {
  return window_op(core, label, [op = std::move(op)](WindowRecord& record) {
    if (PageTools* tools = tools_of(record)) op(*tools);
  });
}

}  // namespace

void attach_page_tools(AppCore& core, WindowRecord& record, const WindowSpec& spec, GtkBox* box) {
  auto tools = std::make_shared<PageTools>();
  tools->core = core.weak_from_this();
  tools->label = record.label;
  tools->webview = record.webview;
  tools->window = record.window;
  tools->document = spec.document_bar;
  if (tools->document) {
    tools->document_bar = build_document_bar(*tools);
    gtk_box_append(box, tools->document_bar);
  }
  gtk_box_append(box, build_find_bar(*tools));
  g_signal_connect(record.webview, "load-changed", G_CALLBACK(on_page_committed), tools.get());
  g_signal_connect(record.webview, "print", G_CALLBACK(on_page_print), tools.get());
  if (spec.history_gestures) attach_history_gestures(*tools);
  // The web view's signals reach the tools until the view itself goes, which may be after the
  // window's record.
  g_object_set_data_full(
      G_OBJECT(record.webview), "orvel-page-tools", new std::shared_ptr<PageTools>(tools),
      [](gpointer data) { delete static_cast<std::shared_ptr<PageTools>*>(data); });
  record.tools = std::move(tools);
}

Result<void> Window::go_back() const {
  return window_op(core_, label_, [](WindowRecord& r) { webkit_web_view_go_back(r.webview); });
}

Result<void> Window::go_forward() const {
  return window_op(core_, label_, [](WindowRecord& r) { webkit_web_view_go_forward(r.webview); });
}

Result<void> Window::find_in_page() const { return tools_op(core_, label_, open_find_bar); }

Result<void> Window::find_next(bool backwards) const {
  return tools_op(core_, label_, [backwards](PageTools& tools) {
    if (!gtk_search_bar_get_search_mode(tools.find_bar)) {
      open_find_bar(tools);
      return;
    }
    step(tools, backwards);
  });
}

Result<void> Window::print() const {
  std::shared_ptr<AppCore> core = core_;
  const std::string label = label_;
  // The dialog waits for the user in a loop of its own; whoever asked (a menu item, a desktop
  // shell activating the action over the bus) is answered first.
  AppHandle(core).post_to_main([core, label] {
    (void)tools_op(core, label, [](PageTools& tools) {
      auto operation =
          GObjectRef<WebKitPrintOperation>::adopt(webkit_print_operation_new(tools.webview));
      run_print_dialog(tools, operation.get());
    });
  });
  return {};
}

Result<void> Window::leave_bare_document() const {
  return tools_op(core_, label_, [](PageTools& tools) {
    if (tools.bare_document) leave_document(tools);
  });
}

}  // namespace orvel
