// The application's menu bar as GIO menus and actions: the standard items act on the focused
// web view or window, the custom ones report their id to the menu handler.

#include "platform/gtk/app_core.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/toolkit/accelerator.h"
#include "platform/toolkit/no_unwind.h"

namespace orvel {
namespace {

// What install_menu needs to build a standard item. The action name carries no "app." prefix here;
// install_menu adds it where GTK wants the detailed name.
struct StandardInfo {
  const char* action;   // app action name
  const char* label;    // the toolkit's usual label
  const char* accel;    // the usual shortcut
  bool register_accel;  // editing keys stay with the web view, which handles them itself
};

// A separator has no action, so it yields empty strings; install_menu deals with separators before
// it asks here.
StandardInfo standard_info(StandardItem item) {
  switch (item) {
    case StandardItem::Undo:
      return {"std-undo", "_Undo", "<Control>z", false};
    case StandardItem::Redo:
      return {"std-redo", "_Redo", "<Control><Shift>z", false};
    case StandardItem::Cut:
      return {"std-cut", "Cu_t", "<Control>x", false};
    case StandardItem::Copy:
      return {"std-copy", "_Copy", "<Control>c", false};
    case StandardItem::Paste:
      return {"std-paste", "_Paste", "<Control>v", false};
    case StandardItem::SelectAll:
      return {"std-select-all", "Select _All", "<Control>a", false};
    case StandardItem::Minimize:
      return {"std-minimize", "_Minimize", "<Control>m", true};
    case StandardItem::CloseWindow:
      return {"std-close-window", "_Close Window", "<Control>w", true};
    case StandardItem::Separator:
      break;
  }
  return {"", "", "", false};
}

}  // namespace

// Gives back the accelerator text itself, or an empty string when either step refuses it:
// accelerator_text, which checks key names through the callback, or GTK's own parser.
std::string parse_accelerator(const std::string& text) {
  const std::string accel = accelerator_text(text, [](const std::string& name) {
    return gdk_keyval_from_name(name.c_str()) != GDK_KEY_VoidSymbol;
  });
  // Filled in by the parser but not used further; only its verdict counts.
  guint key = 0;
  GdkModifierType mods{};
  return !accel.empty() && gtk_accelerator_parse(accel.c_str(), &key, &mods) ? accel
                                                                             : std::string();
}

namespace {

// Null when the active window is not among the program's own, so callers must check before use.
WebKitWebView* focused_webview(AppCore& core) {
  GtkWindow* active = gtk_application_get_active_window(core.gtk_app);
  for (auto& [label, record] : core.windows) {
    if (record->window == active) {
      return record->webview;
    }
  }
  return nullptr;
}

// Editing commands need the web view, while minimize and close need just the active window, which
// may be one without a web view. With no target the item does nothing.
void run_standard(AppCore& core, StandardItem item) {
  GtkWindow* active = gtk_application_get_active_window(core.gtk_app);
  WebKitWebView* webview = focused_webview(core);
  switch (item) {
    case StandardItem::Undo:
      if (webview) webkit_web_view_execute_editing_command(webview, WEBKIT_EDITING_COMMAND_UNDO);
      break;
    case StandardItem::Redo:
      if (webview) webkit_web_view_execute_editing_command(webview, WEBKIT_EDITING_COMMAND_REDO);
      break;
    case StandardItem::Cut:
      if (webview) webkit_web_view_execute_editing_command(webview, WEBKIT_EDITING_COMMAND_CUT);
      break;
    case StandardItem::Copy:
      if (webview) webkit_web_view_execute_editing_command(webview, WEBKIT_EDITING_COMMAND_COPY);
      break;
    case StandardItem::Paste:
      if (webview) webkit_web_view_execute_editing_command(webview, WEBKIT_EDITING_COMMAND_PASTE);
      break;
    case StandardItem::SelectAll:
      if (webview) {
        webkit_web_view_execute_editing_command(webview, WEBKIT_EDITING_COMMAND_SELECT_ALL);
      }
      break;
    case StandardItem::Minimize:
      if (active) gtk_window_minimize(active);
      break;
    case StandardItem::CloseWindow:
      // Asks the window to close as its title bar button would, so a close-request handler can
      // still refuse.
      if (active) gtk_window_close(active);
      break;
    case StandardItem::Separator:
      break;
  }
}

// One per action, owned by its signal connection. Without a value in standard the action is a
// custom one, and id is what the menu handler is told. The core is borrowed and must outlive the
// action.
struct ActionData {
  AppCore* core;
  std::optional<StandardItem> standard;
  std::string id;
};

// A check item's state lives outside the program: its action takes whatever it reads now.
void refresh_check(AppCore& core, const std::string& action_name,
                   const std::function<bool()>& checked) {
  GAction* action = g_action_map_lookup_action(G_ACTION_MAP(core.gtk_app), action_name.c_str());
  if (action == nullptr || !G_IS_SIMPLE_ACTION(action)) return;
  // Remains false, and so shows the item unchecked, if the reader ends without giving a value.
  bool state = false;
  run_without_unwinding([&] { state = checked(); });
  // Sets the state directly, without a change request. The value must stay a boolean, the type
  // add_action created the state with.
  g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(state));
}

void on_action(GSimpleAction*, GVariant*, gpointer data) {
  auto* action = static_cast<ActionData*>(data);
  AppCore& core = *action->core;
  // GLib's C code calls this, and a C++ exception must not travel through its frames.
  run_without_unwinding([action, &core] {
    if (action->standard) {
      run_standard(core, *action->standard);
      return;
    }
    if (core.menu_handler) {
      // The copy keeps the callable alive while it runs, even if the handler replaces
      // core.menu_handler.
      auto handler = core.menu_handler;
      handler(core.handle(), MenuEvent{action->id});
    }
    // A check item shows what its choice made of the state (or, after a failure, that
    // nothing changed).
    const std::string name = "menu-" + action->id;
    // Looked up after the handler ran, so a menu it installed is the one searched. The readers
    // must not install a menu themselves, as that would clear the list during this walk.
    for (const auto& [action_name, checked] : core.menu_checks) {
      if (action_name == name) refresh_check(core, action_name, checked);
    }
  });
}

void add_action(AppCore& core, const std::string& name, std::optional<StandardItem> standard,
                const std::string& id, bool enabled, bool check) {
  // A boolean state makes the menus draw the item with a check mark.
  auto action = GObjectRef<GSimpleAction>::adopt(
      check ? g_simple_action_new_stateful(name.c_str(), nullptr, g_variant_new_boolean(FALSE))
            : g_simple_action_new(name.c_str(), nullptr));
  // GLib emits no "activate" for a disabled action, so on_action need not check.
  g_simple_action_set_enabled(action.get(), enabled);
  auto* data = new ActionData{&core, standard, id};
  // The connection owns data: the destroy callback deletes it when the handler goes, at the latest
  // with the action.
  g_signal_connect_data(
      action.get(), "activate", G_CALLBACK(on_action), data,
      [](gpointer d, GClosure*) { delete static_cast<ActionData*>(d); }, G_CONNECT_DEFAULT);
  // The names are shared by the whole application, so an action left by an earlier menu gives way.
  // Of two items with one id, the later decides the handler data, the enabled state and the check
  // state for both.
  g_action_map_remove_action(G_ACTION_MAP(core.gtk_app), name.c_str());
  g_action_map_add_action(G_ACTION_MAP(core.gtk_app), G_ACTION(action.get()));
}

}  // namespace

void refresh_menu_checks(AppCore& core) {
  for (const auto& [action_name, checked] : core.menu_checks) {
    refresh_check(core, action_name, checked);
  }
}

// Call it once the bar has its child widgets: a popover created later gets no handler. Calling it
// twice for one bar connects twice.
void refresh_menu_checks_on_open(AppCore& core, GtkWidget* menu_bar) {
  // Each submenu of the bar is a popover below its title; it is shown every time it opens.
  std::vector<GtkWidget*> pending{menu_bar};
  while (!pending.empty()) {
    GtkWidget* widget = pending.back();
    pending.pop_back();
    if (GTK_IS_POPOVER(widget)) {
      // Opening one submenu rereads the check items of all of them.
      g_signal_connect(widget, "show", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                         refresh_menu_checks(*static_cast<AppCore*>(data));
                       }),
                       &core);
      continue;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
      pending.push_back(child);
    }
  }
}

Result<void> install_menu(AppCore& core, const Menu& menu) {
  auto bar = GObjectRef<GMenu>::adopt(g_menu_new());
  // Drops the readers of the previous menu; the list is rebuilt below from this one.
  core.menu_checks.clear();
  for (const Submenu& submenu : menu.submenus) {
    auto items = GObjectRef<GMenu>::adopt(g_menu_new());
    auto section = GObjectRef<GMenu>::adopt(g_menu_new());
    for (const MenuItem& item : submenu.items) {
      if (item.standard == StandardItem::Separator) {
        // A separator is the border between two sections: items A, B, separator, C become the
        // sections [A, B] and [C]. The parent menu holds its own reference, so the variable can
        // move on to a fresh section.
        g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
        section = GObjectRef<GMenu>::adopt(g_menu_new());
        continue;
      }
      std::string action_name;
      std::string label;
      std::string accel;
      bool register_accel = true;
      if (item.standard) {
        const StandardInfo info = standard_info(*item.standard);
        action_name = info.action;
        label = info.label;
        accel = info.accel;
        register_accel = info.register_accel;
      } else {
        if (item.id.empty()) {
          return fail("a menu item needs an identifier");
        }
        // The prefix keeps custom ids apart from the standard names: an id "std-copy" becomes
        // "menu-std-copy".
        action_name = "menu-" + item.id;
        label = item.text;
        // A shortcut that cannot be parsed comes back empty, and the item is installed without
        // one.
        accel = parse_accelerator(item.shortcut);
      }
      // An item is a check item when it brings a function to read its state; the function is not
      // called here.
      const bool check = !item.standard && item.checked;
      add_action(core, action_name, item.standard, item.id, item.enabled && submenu.enabled, check);
      if (check) core.menu_checks.emplace_back(action_name, item.checked);
      const std::string detailed = "app." + action_name;
      auto entry = GObjectRef<GMenuItem>::adopt(g_menu_item_new(label.c_str(), detailed.c_str()));
      if (!accel.empty()) {
        // This only displays the shortcut beside the label. The key itself is bound below, which
        // is why Copy can show its keys yet leave them to the web view.
        g_menu_item_set_attribute(entry.get(), "accel", "s", accel.c_str());
      }
      g_menu_append_item(section.get(), entry.get());
      const char* accels[] = {accel.c_str(), nullptr};
      const char* none[] = {nullptr};
      // The empty list also clears keys that an earlier menu bound to the same action.
      gtk_application_set_accels_for_action(core.gtk_app, detailed.c_str(),
                                            register_accel && !accel.empty() ? accels : none);
    }
    // Adds the items after the last separator, or all of them if there was none.
    g_menu_append_section(items.get(), nullptr, G_MENU_MODEL(section.get()));
    g_menu_append_submenu(bar.get(), submenu.title.c_str(), G_MENU_MODEL(items.get()));
  }
  gtk_application_set_menubar(core.gtk_app, G_MENU_MODEL(bar.get()));
  // Reading the states is no work for the page's first request to wait behind; until then
  // they show unchecked, and every menu that opens reads them anyway.
  if (!core.menu_checks.empty()) {
    AppCore* raw = &core;
    // The list is read when the callback runs, so a menu installed in the meantime is the one
    // refreshed. The plain pointer does not keep the core alive.
    core.handle().after_first_commit([raw] { refresh_menu_checks(*raw); });
  }
  return {};
}

}  // namespace orvel
