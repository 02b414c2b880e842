// Spell checking and the zoom shortcuts of a web view window: the policy (which dictionaries,
// which zoom steps) comes with the window's description; this only connects it to the toolkit.

#include <enchant.h>

#include <algorithm>

#include "platform/gtk/app_core.h"
#include "platform/gtk/gobject_ref.h"

namespace orvel {
namespace {

void apply_spelling_languages(const std::vector<std::string>& languages) {
  if (languages.empty()) {
    // Left off rather than on: with no languages the engine would pick some of its own.
    return;
  }
  std::vector<const char*> list;
  for (const std::string& language : languages) list.push_back(language.c_str());
  list.push_back(nullptr);
  WebKitWebContext* context = webkit_web_context_get_default();
  webkit_web_context_set_spell_checking_languages(context, list.data());
  webkit_web_context_set_spell_checking_enabled(context, TRUE);
}

void apply_zoom(WebKitWebView* webview, const ZoomHook& hook, ZoomCommand command) {
  const double next = hook(webkit_web_view_get_zoom_level(webview), command);
  if (next > 0) webkit_web_view_set_zoom_level(webview, next);
}

struct ZoomShortcut {
  WebKitWebView* webview;  // a child of the window that owns the shortcut
  ZoomHook hook;
  ZoomCommand command;
};

gboolean on_zoom_shortcut(GtkWidget*, GVariant*, gpointer data) {
  auto* shortcut = static_cast<ZoomShortcut*>(data);
  apply_zoom(shortcut->webview, shortcut->hook, shortcut->command);
  return TRUE;
}

struct ZoomWheel {
  WebKitWebView* webview;
  ZoomHook hook;
};

// Ctrl with the wheel zooms, one step per notch, as in browsers; any other scroll is the
// page's. A touchpad pinch needs nothing here: the engine zooms the page for it itself.
gboolean on_zoom_wheel(GtkEventControllerScroll* controller, double, double dy, gpointer data) {
  const GdkModifierType state =
      gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(controller));
  if ((state & GDK_CONTROL_MASK) == 0 || (state & (GDK_ALT_MASK | GDK_SUPER_MASK)) != 0 ||
      dy == 0) {
    return FALSE;
  }
  auto* wheel = static_cast<ZoomWheel*>(data);
  apply_zoom(wheel->webview, wheel->hook, dy < 0 ? ZoomCommand::In : ZoomCommand::Out);
  return TRUE;
}

void attach_zoom_controls(WindowRecord& record) {
  if (!record.zoom_hook) return;
  // Taken before the page sees the keys, as browsers do, so no page can keep the user from
  // making its text larger.
  GtkEventController* shortcuts = gtk_shortcut_controller_new();
  gtk_event_controller_set_propagation_phase(shortcuts, GTK_PHASE_CAPTURE);
  const struct {
    guint key;
    ZoomCommand command;
  } keys[] = {
      {GDK_KEY_plus, ZoomCommand::In},         {GDK_KEY_equal, ZoomCommand::In},
      {GDK_KEY_KP_Add, ZoomCommand::In},       {GDK_KEY_minus, ZoomCommand::Out},
      {GDK_KEY_KP_Subtract, ZoomCommand::Out}, {GDK_KEY_0, ZoomCommand::Reset},
      {GDK_KEY_KP_0, ZoomCommand::Reset},
  };
  for (const auto& key : keys) {
    auto* target = new ZoomShortcut{record.webview, record.zoom_hook, key.command};
    GtkShortcut* shortcut = gtk_shortcut_new(
        gtk_keyval_trigger_new(key.key, GDK_CONTROL_MASK),
        gtk_callback_action_new(on_zoom_shortcut, target,
                                [](gpointer data) { delete static_cast<ZoomShortcut*>(data); }));
    gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(shortcuts), shortcut);
  }
  gtk_widget_add_controller(GTK_WIDGET(record.window), shortcuts);

  GtkEventController* scroll =
      gtk_event_controller_scroll_new(static_cast<GtkEventControllerScrollFlags>(
          GTK_EVENT_CONTROLLER_SCROLL_VERTICAL | GTK_EVENT_CONTROLLER_SCROLL_DISCRETE));
  gtk_event_controller_set_propagation_phase(scroll, GTK_PHASE_CAPTURE);
  g_signal_connect_data(
      scroll, "scroll", G_CALLBACK(on_zoom_wheel), new ZoomWheel{record.webview, record.zoom_hook},
      [](gpointer data, GClosure*) { delete static_cast<ZoomWheel*>(data); }, G_CONNECT_DEFAULT);
  gtk_widget_add_controller(GTK_WIDGET(record.webview), scroll);
}

}  // namespace

void attach_desktop_comforts(AppCore& core, WindowRecord& record, const WindowSpec& spec) {
  record.zoom_hook = spec.zoom_hook;
  record.downloads = spec.downloads;
  if (spec.spelling_languages) {
    // Finding the dictionaries loads the spelling engines and reads their folders: processor
    // time that the page's first request must not wait behind. It happens on a worker once the
    // page is committed, before the page can show a text field; only handing the languages to
    // the engine needs the main thread.
    std::weak_ptr<AppCore> weak = core.weak_from_this();
    std::function<std::vector<std::string>()> languages = spec.spelling_languages;
    core.handle().after_first_commit([weak, languages] {
      std::shared_ptr<AppCore> now = weak.lock();
      if (!now) return;
      now->runtime.spawn([weak, languages](std::stop_token) {
        std::vector<std::string> chosen = languages();
        if (std::shared_ptr<AppCore> later = weak.lock()) {
          later->handle().run_on_main([chosen] { apply_spelling_languages(chosen); });
        }
      });
    });
  }
  attach_zoom_controls(record);
  attach_download_menu(record);
  watch_downloads(core);
}

std::vector<std::string> AppHandle::spelling_dictionaries() const {
  std::unique_ptr<EnchantBroker, FreeWith<enchant_broker_free>> broker(enchant_broker_init());
  if (!broker) return {};
  std::vector<std::string> tags;
  enchant_broker_list_dicts(
      broker.get(),
      [](const char* const tag, const char* const, const char* const, const char* const,
         void* data) { static_cast<std::vector<std::string>*>(data)->emplace_back(tag); },
      &tags);
  broker.reset();
  // Two spelling engines may offer the same language.
  std::sort(tags.begin(), tags.end());
  tags.erase(std::unique(tags.begin(), tags.end()), tags.end());
  return tags;
}

}  // namespace orvel
