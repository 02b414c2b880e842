// The tray item on the session bus: the item (org.kde.StatusNotifierItem at /StatusNotifierItem)
// and its menu (com.canonical.dbusmenu at /MenuBar), written on GDBus because no tray library
// for GTK 4 exists. What they show and what a click does is decided in status_notifier.cpp and
// tray_menu.cpp; this file only carries it over the bus.

#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/desktop/status_notifier.h"
#include "platform/desktop/tray_menu.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/method_answer.h"
#include "platform/toolkit/no_unwind.h"

namespace orvel {
namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";

constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

constexpr const char* kInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
constexpr const char* kLimitsExceeded = "org.freedesktop.DBus.Error.LimitsExceeded";

// GDBus reads a whole call into memory before it reaches us: an array of small structures
// costs tens of times its size on the wire (200,000 events of EventGroup: about 140 MiB), freed
// once the call is answered but kept by the allocator of GDBus's thread. After an oversized
// call that memory is given back, once the call is gone; one pending trim serves a burst.
void give_back_memory_of_refused_call() {
  static bool pending = false;
  if (pending) return;
  pending = true;
  g_idle_add_once(
      +[](gpointer) {
        pending = false;
        ::malloc_trim(0);
      },
      nullptr);
}

// Refuses an array argument too long to serve, before anything is read from it.
bool refuse_oversized(MethodAnswer& answer, std::string_view argument, GVariant* array) {
  const Result<void> checked = check_tray_menu_array(argument, g_variant_n_children(array));
  if (checked) return false;
  answer.error(kLimitsExceeded, checked.error().message);
  give_back_memory_of_refused_call();
  return true;
}

GVariant* to_variant(const TrayMenuValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return g_variant_new_boolean(*flag);
  if (const std::int32_t* number = std::get_if<std::int32_t>(&value)) {
    return g_variant_new_int32(*number);
  }
  return g_variant_new_string(std::get<std::string>(value).c_str());
}

GVariant* properties_variant(const TrayMenuProperties& properties) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : properties) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), to_variant(value));
  }
  return g_variant_builder_end(&builder);
}

GVariant* node_variant(const TrayMenuNode& node) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (const TrayMenuNode& child : node.children) {
    g_variant_builder_add(&children, "v", node_variant(child));
  }
  return g_variant_new("(i@a{sv}av)", node.id, properties_variant(node.properties), &children);
}

std::vector<std::string> string_list(GVariant* list) {
  std::vector<std::string> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* text = nullptr;
  while (g_variant_iter_next(&iter, "&s", &text)) result.emplace_back(text);
  return result;
}

std::vector<std::int32_t> id_list(GVariant* list) {
  std::vector<std::int32_t> result;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  std::int32_t id = 0;
  while (g_variant_iter_next(&iter, "i", &id)) result.push_back(id);
  return result;
}

GVariant* id_array(const std::vector<std::int32_t>& ids) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (std::int32_t id : ids) g_variant_builder_add(&builder, "i", id);
  return g_variant_builder_end(&builder);
}

GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The tray item of the process. Lives as long as the application core; used on the main
// thread only.
class TrayItemHost {
 public:
  TrayItemHost(AppCore& core, GDBusConnection* bus, TrayItemSpec spec)
      : core_(core),
        bus_(GObjectRef<GDBusConnection>::ref(bus)),
        spec_(std::move(spec)),
        menu_(spec_.menu),
        bus_name_(tray_item_bus_name(static_cast<long>(::getpid()), 1)) {}

  void watch() {
    g_bus_watch_name_on_connection(
        bus_.get(), kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          run_without_unwinding([data] { static_cast<TrayItemHost*>(data)->watcher_appeared(); });
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          run_without_unwinding([data] {
            auto* self = static_cast<TrayItemHost*>(data);
            self->registration_.watcher_vanished();
            self->first_look(false);
          });
        },
        this, nullptr);
  }

  void set_badge(std::optional<TrayBadge> badge) {
    badge_ = badge;
    if (!exported_) return;
    emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
    emit(kItemPath, kItemInterface, "NewStatus", g_variant_new("(s)", tray_status(badge).c_str()));
  }

 private:
  void emit(const char* path, const char* interface, const char* name, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_.get(), nullptr, path, interface, name, parameters, nullptr);
  }

  // The watch reports once at once, whether the host is there or not.
  void first_look(bool host_present) {
    if (looked_) return;
    looked_ = true;
    if (spec_.first_look) spec_.first_look(host_present);
  }

  void watcher_appeared() {
    first_look(true);
    const TrayRegistration::Steps steps = registration_.watcher_appeared();
    if (steps.export_item) export_item();
    if (steps.register_item) register_item();
  }

  void export_item() {
    static const GDBusInterfaceVTable item_vtable{
        &TrayItemHost::item_method, &TrayItemHost::item_property, nullptr, {}};
    static const GDBusInterfaceVTable menu_vtable{
        &TrayItemHost::menu_method, &TrayItemHost::menu_property, nullptr, {}};
    GDBusNodeInfo* item_info = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
    GDBusNodeInfo* menu_info = g_dbus_node_info_new_for_xml(kMenuXml, nullptr);
    const bool item_ok =
        g_dbus_connection_register_object(bus_.get(), kItemPath, item_info->interfaces[0],
                                          &item_vtable, this, nullptr, nullptr) != 0;
    const bool menu_ok =
        g_dbus_connection_register_object(bus_.get(), kMenuPath, menu_info->interfaces[0],
                                          &menu_vtable, this, nullptr, nullptr) != 0;
    g_dbus_node_info_unref(item_info);
    g_dbus_node_info_unref(menu_info);
    // A path already taken leaves the process without a tray item, quietly.
    if (!item_ok || !menu_ok) return;
    exported_ = true;
    g_bus_own_name_on_connection(
        bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          run_without_unwinding([data] {
            auto* self = static_cast<TrayItemHost*>(data);
            if (self->registration_.name_acquired().register_item) self->register_item();
          });
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          static_cast<TrayItemHost*>(data)->registration_.name_lost();
        },
        this, nullptr);
  }

  void register_item() {
    // The answer does not matter: a host that refuses simply shows nothing.
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          GVariantPtr reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        },
        nullptr);
  }

  std::string icon_theme_path() const {
    return core_.icon_folders.empty() ? std::string() : core_.icon_folders.front();
  }

  // A property read is a method call too (org.freedesktop.DBus.Properties.Get): GDBus answers
  // it from what this returns, an error when it sets one.
  static GVariant* item_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer data) noexcept {
    try {
      return static_cast<TrayItemHost*>(data)->item_property_value(name, error);
    } catch (const std::exception& failure) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "cannot read %s: %s", name,
                  failure.what());
    } catch (...) {
      g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "cannot read %s", name);
    }
    return nullptr;
  }

  GVariant* item_property_value(const gchar* name, GError** error) const {
    const std::string_view property(name);
    const std::optional<TrayBadge>& badge = badge_;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(spec_.id.c_str());
    if (property == "Title") return g_variant_new_string(spec_.title.c_str());
    if (property == "Status") return g_variant_new_string(tray_status(badge).c_str());
    if (property == "WindowId") return g_variant_new_int32(0);
    if (property == "IconName" || property == "AttentionIconName") {
      return g_variant_new_string(spec_.icon_name.c_str());
    }
    if (property == "IconThemePath") {
      return g_variant_new_string(icon_theme_path().c_str());
    }
    if (property == "OverlayIconName" || property == "AttentionMovieName") {
      return g_variant_new_string("");
    }
    if (property == "IconPixmap" || property == "OverlayIconPixmap" ||
        property == "AttentionIconPixmap") {
      return empty_pixmaps();
    }
    if (property == "ToolTip") {
      const TrayToolTip tip = tray_tool_tip(spec_.title, badge);
      return g_variant_new("(s@a(iiay)ss)", spec_.icon_name.c_str(), empty_pixmaps(),
                           tip.title.c_str(), tip.description.c_str());
    }
    if (property == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void item_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                          gpointer data) noexcept {
    auto* self = static_cast<TrayItemHost*>(data);
    MethodAnswer answer(invocation, method);
    answer_without_unwinding(answer, [&] {
      // Answered first: showing the window may take a while.
      answer.value(nullptr);
      if (tray_method_shows_window(method) && self->spec_.activated) self->spec_.activated();
    });
  }

  static GVariant* menu_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError** error, gpointer) {
    const std::string_view property(name);
    if (property == "Version") return g_variant_new_uint32(3);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }

  static void menu_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* parameters,
                          GDBusMethodInvocation* invocation, gpointer data) noexcept {
    auto* self = static_cast<TrayItemHost*>(data);
    MethodAnswer answer(invocation, method);
    answer_without_unwinding(
        answer, [&] { self->answer_menu_call(std::string_view(method), parameters, answer); });
  }

  // GDBus has checked the arguments' types against the interface; their lengths are ours to
  // check, before any of them is read.
  void answer_menu_call(std::string_view method, GVariant* parameters, MethodAnswer& answer) {
    if (method == "GetLayout") {
      std::int32_t parent = 0;
      std::int32_t depth = 0;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
      GVariantPtr owned_names(names);
      if (refuse_oversized(answer, "property names", names)) return;
      auto layout = menu_.layout(parent, depth, string_list(names));
      if (!layout) return answer.error(kInvalidArgs, layout.error().message);
      return answer.value(g_variant_new("(u@(ia{sv}av))", menu_.revision(), node_variant(*layout)));
    }
    if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(parameters, "(@ai@as)", &ids, &names);
      GVariantPtr owned_ids(ids);
      GVariantPtr owned_names(names);
      if (refuse_oversized(answer, "ids", ids) ||
          refuse_oversized(answer, "property names", names)) {
        return;
      }
      const auto groups = menu_.group_properties(id_list(ids), string_list(names));
      GVariantBuilder builder;
      g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
      for (const auto& [id, properties] : groups) {
        g_variant_builder_add(&builder, "(i@a{sv})", id, properties_variant(properties));
      }
      return answer.value(g_variant_new("(a(ia{sv}))", &builder));
    }
    if (method == "GetProperty") {
      std::int32_t id = 0;
      const char* name = nullptr;
      g_variant_get(parameters, "(i&s)", &id, &name);
      auto value = menu_.property(id, name);
      if (!value) return answer.error(kInvalidArgs, value.error().message);
      return answer.value(g_variant_new("(v)", to_variant(*value)));
    }
    if (method == "Event") {
      std::int32_t id = 0;
      const char* event_id = nullptr;
      g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
      auto chosen = menu_.event(TrayMenuEvent{id, event_id});
      if (!chosen) return answer.error(kInvalidArgs, chosen.error().message);
      // Answered first: the choice may end the process.
      answer.value(nullptr);
      if (*chosen) choose(**chosen);
      return;
    }
    if (method == "EventGroup") {
      GVariant* raw_events = nullptr;
      g_variant_get(parameters, "(@a(isvu))", &raw_events);
      GVariantPtr owned_events(raw_events);
      if (refuse_oversized(answer, "events", raw_events)) return;
      std::vector<TrayMenuEvent> events;
      GVariantIter iter;
      g_variant_iter_init(&iter, raw_events);
      std::int32_t id = 0;
      const char* event_id = nullptr;
      while (g_variant_iter_next(&iter, "(i&svu)", &id, &event_id, nullptr, nullptr)) {
        events.push_back(TrayMenuEvent{id, event_id});
      }
      const TrayMenuEventOutcome outcome = menu_.event_group(events);
      answer.value(g_variant_new("(@ai)", id_array(outcome.unknown_ids)));
      for (const std::string& entry : outcome.chosen) choose(entry);
      return;
    }
    if (method == "AboutToShow") {
      std::int32_t id = 0;
      g_variant_get(parameters, "(i)", &id);
      auto update = menu_.about_to_show(id);
      if (!update) return answer.error(kInvalidArgs, update.error().message);
      return answer.value(g_variant_new("(b)", *update));
    }
    if (method == "AboutToShowGroup") {
      GVariant* ids = nullptr;
      g_variant_get(parameters, "(@ai)", &ids);
      GVariantPtr owned_ids(ids);
      if (refuse_oversized(answer, "ids", ids)) return;
      const TrayMenuUpdates outcome = menu_.about_to_show_group(id_list(ids));
      return answer.value(g_variant_new("(@ai@ai)", id_array(outcome.updates_needed),
                                        id_array(outcome.unknown_ids)));
    }
    answer.error("org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
  }

  void choose(const std::string& entry) {
    if (spec_.chosen) spec_.chosen(entry);
  }

  AppCore& core_;
  GObjectRef<GDBusConnection> bus_;
  TrayItemSpec spec_;
  TrayMenu menu_;
  std::string bus_name_;
  TrayRegistration registration_;
  bool exported_ = false;
  bool looked_ = false;
  std::optional<TrayBadge> badge_;
};

void AppHandle::offer_tray_item(TrayItemSpec spec) const {
  // Posted, so that start-up goes on to its first page request before any bus traffic.
  post_to_main([core = core_, spec = std::move(spec)]() mutable {
    if (core->tray) return;
    GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(core->gtk_app));
    if (bus == nullptr) {  // no session bus: no tray host to show it either
      if (spec.first_look) spec.first_look(false);
      return;
    }
    core->tray = std::make_shared<TrayItemHost>(*core, bus, std::move(spec));
    {
      std::lock_guard lock(core->tray_badge_mutex);
      core->tray->set_badge(core->tray_badge);
    }
    core->tray->watch();
  });
}

void AppHandle::set_tray_badge(std::optional<TrayBadge> badge) const {
  {
    std::lock_guard lock(core_->tray_badge_mutex);
    core_->tray_badge = badge;
  }
  // Signals go out on the main thread, where the item was made.
  run_on_main([core = core_, badge] {
    if (core->tray) core->tray->set_badge(badge);
  });
}

}  // namespace orvel
