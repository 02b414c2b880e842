// The tray item on the session bus: the item (org.kde.StatusNotifierItem at /StatusNotifierItem)
// and its menu (com.canonical.dbusmenu at /MenuBar), written on GDBus because no tray library
// for GTK 4 exists. What they show and what a click does is decided in status_notifier.cpp and
// tray_menu.cpp; this file only carries it over the bus. Both interfaces are described in
// data/dbus, and each method and property is served by its entry in the tables below.

#include <malloc.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/gtk/tray.h"

#include "dbus/com.canonical.dbusmenu.h"
#include "dbus/org.kde.StatusNotifierItem.h"
#include "platform/desktop/status_notifier.h"
#include "platform/desktop/tray_menu.h"
#include "platform/gtk/app_core.h"
#include "platform/gtk/dbus_registration.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/method_answer.h"
#include "platform/toolkit/no_unwind.h"

namespace orvel {
namespace {

// The watcher's interface has the same name as its bus name, so kWatcherName serves for both in
// register_item.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kMenuPath = "/MenuBar";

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

// Returns a floating reference, which the builder or g_variant_new call that receives it takes
// over; callers must not release it themselves. The last line relies on the value being a string
// once bool and int32 are ruled out.
GVariant* to_variant(const TrayMenuValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return g_variant_new_boolean(*flag);
  if (const std::int32_t* number = std::get_if<std::int32_t>(&value)) {
    return g_variant_new_int32(*number);
  }
  return g_variant_new_string(std::get<std::string>(value).c_str());
}

// Builds the name to value dictionary for one menu entry. The "{sv}" format boxes each value in a
// variant, so flags, numbers and strings can sit side by side.
GVariant* properties_variant(const TrayMenuProperties& properties) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [name, value] : properties) {
    g_variant_builder_add(&builder, "{sv}", name.c_str(), to_variant(value));
  }
  return g_variant_builder_end(&builder);
}

// Recurses through the tree, depth first. A D-Bus type cannot contain itself, so each child is
// boxed in a variant: a root 0 with children 1 and 2 becomes (0, {...}, [<(1, {...}, [])>, <(2,
// {...}, [])>]). How deep the tree goes was already settled by menu_.layout.
GVariant* node_variant(const TrayMenuNode& node) {
  GVariantBuilder children;
  g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
  for (const TrayMenuNode& child : node.children) {
    g_variant_builder_add(&children, "v", node_variant(child));
  }
  // The "@" passes a finished value, while plain "av" expects the builder itself and ends it here,
  // so children needs no separate end or clear.
  return g_variant_new("(i@a{sv}av)", node.id, properties_variant(node.properties), &children);
}

// The "&s" format lends a pointer into the list instead of allocating, so nothing is freed in the
// loop. Each text is copied into the result, which may therefore outlive the list.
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

// Gives a properly typed "ai" value even for no ids, because the builder is told the array type up
// front.
GVariant* id_array(const std::vector<std::int32_t>& ids) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("ai"));
  for (std::int32_t id : ids) g_variant_builder_add(&builder, "i", id);
  return g_variant_builder_end(&builder);
}

// With no elements to take the type from, the element type has to be given explicitly. The icon
// travels by name instead of as pixel data.
GVariant* empty_pixmaps() { return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0); }

}  // namespace

// The tray item of the process. Lives as long as the application core; used on the main
// thread only. What the bus hands to its callbacks holds it weakly: GDBus may call them once
// more after a registration has ended.
class TrayItemHost : public std::enable_shared_from_this<TrayItemHost> {
 public:
  // The menu is built from spec_.menu after spec_ has taken over the argument, so spec_ must stay
  // declared before menu_. Nothing goes over the bus yet; that starts with watch().
  TrayItemHost(AppCore& core, GDBusConnection* bus, TrayItemSpec spec)
      : core_(core),
        bus_(GObjectRef<GDBusConnection>::ref(bus)),
        spec_(std::move(spec)),
        menu_(spec_.menu),
        bus_name_(tray_item_bus_name(static_cast<long>(::getpid()), 1)) {}

  void watch() {
    watcher_watch_ = watch_bus_name(
        bus_.get(), kWatcherName,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
          with_host(data, [](TrayItemHost& self) { self.watcher_appeared(); });
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          with_host(data, [](TrayItemHost& self) {
            self.registration_.watcher_vanished();
            self.first_look(false);
          });
        },
        weak_from_this());
  }

  void set_badge(std::optional<TrayBadge> badge) {
    badge_ = badge;
    if (!exported_) return;
    emit(kNewToolTip, nullptr);
    emit(kNewStatus, g_variant_new("(s)", tray_status(badge).c_str()));
  }

 private:
  friend const DbusInterface<TrayItemHost>& tray_item_interface();
  friend const DbusInterface<TrayItemHost>& tray_menu_interface();
  using Hold = std::weak_ptr<TrayItemHost>;

  // Runs `work` on the host that `data` holds, if it is still there.
  template <class Work>
  static void with_host(gpointer data, Work work) noexcept {
    run_without_unwinding([data, &work] {
      if (const std::shared_ptr<TrayItemHost> self = Carried<Hold>::of(data).lock()) work(*self);
    });
  }

  // One of the item's signals, which the table lists.
  void emit(const DbusSignal& signal, GVariant* parameters) {
    g_dbus_connection_emit_signal(bus_.get(), nullptr, kItemPath, kItemInterface, signal.name,
                                  parameters, nullptr);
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
    // A path already taken, or a description that does not serve, leaves the process without
    // a tray item; neither half is left exported without the other.
    Result<ObjectRegistration> item =
        export_interface(bus_.get(), kItemPath, tray_item_interface(), weak_from_this());
    if (!item) return report_refused_export(item.error());
    Result<ObjectRegistration> menu =
        export_interface(bus_.get(), kMenuPath, tray_menu_interface(), weak_from_this());
    if (!menu) return report_refused_export(menu.error());
    item_object_ = std::move(*item);
    menu_object_ = std::move(*menu);
    exported_ = true;
    bus_name_ownership_ = own_bus_name(
        bus_.get(), bus_name_.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer data) {
          with_host(data, [](TrayItemHost& self) {
            if (self.registration_.name_acquired().register_item) self.register_item();
          });
        },
        +[](GDBusConnection*, const gchar*, gpointer data) {
          with_host(data, [](TrayItemHost& self) { self.registration_.name_lost(); });
        },
        weak_from_this());
  }

  // Sends only the bus name. The watcher then looks for the item at the conventional path
  // /StatusNotifierItem, which is why kItemPath cannot be chosen freely.
  void register_item() {
    // The answer does not matter: a host that refuses simply shows nothing.
    g_dbus_connection_call(
        bus_.get(), kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
        g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer) {
          // Finishing the call collects the reply so that it is released; after a failure there is
          // none and the pointer is null. The callback does not touch the host, so it gets no
          // pointer to it.
          GVariantPtr reply(
              g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr));
        },
        nullptr);
  }

  // The property holds a single folder, so just the first one is offered; with no folders the
  // result is an empty string.
  std::string icon_theme_path() const {
    return core_.icon_folders.empty() ? std::string() : core_.icon_folders.front();
  }

  GVariant* tool_tip() const {
    const TrayToolTip tip = tray_tool_tip(spec_.title, badge_);
    return g_variant_new("(s@a(iiay)ss)", spec_.icon_name.c_str(), empty_pixmaps(),
                         tip.title.c_str(), tip.description.c_str());
  }

  // The item's methods are clicks and scrolls, answered first: showing the window may take a
  // while.
  static void item_clicked(TrayItemHost& self, GVariant*, MethodAnswer& answer) {
    answer.value(nullptr);
    if (tray_method_shows_window(answer.method()) && self.spec_.activated) self.spec_.activated();
  }

  // The menu's methods. GDBus has checked the arguments' types against the interface; their
  // lengths are ours to check, before any of them is read.
  static void get_layout(TrayItemHost& self, GVariant* parameters, MethodAnswer& answer) {
    std::int32_t parent = 0;
    std::int32_t depth = 0;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
    GVariantPtr owned_names(names);
    if (refuse_oversized(answer, "property names", names)) return;
    auto layout = self.menu_.layout(parent, depth, string_list(names));
    if (!layout) return answer.error(kInvalidArgs, layout.error().message);
    answer.value(g_variant_new("(u@(ia{sv}av))", self.menu_.revision(), node_variant(*layout)));
  }

  static void get_group_properties(TrayItemHost& self, GVariant* parameters, MethodAnswer& answer) {
    GVariant* ids = nullptr;
    GVariant* names = nullptr;
    g_variant_get(parameters, "(@ai@as)", &ids, &names);
    GVariantPtr owned_ids(ids);
    GVariantPtr owned_names(names);
    if (refuse_oversized(answer, "ids", ids) || refuse_oversized(answer, "property names", names)) {
      return;
    }
    const auto groups = self.menu_.group_properties(id_list(ids), string_list(names));
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ia{sv})"));
    for (const auto& [id, properties] : groups) {
      g_variant_builder_add(&builder, "(i@a{sv})", id, properties_variant(properties));
    }
    answer.value(g_variant_new("(a(ia{sv}))", &builder));
  }

  static void get_property(TrayItemHost& self, GVariant* parameters, MethodAnswer& answer) {
    std::int32_t id = 0;
    const char* name = nullptr;
    g_variant_get(parameters, "(i&s)", &id, &name);
    auto value = self.menu_.property(id, name);
    if (!value) return answer.error(kInvalidArgs, value.error().message);
    answer.value(g_variant_new("(v)", to_variant(*value)));
  }

  static void event(TrayItemHost& self, GVariant* parameters, MethodAnswer& answer) {
    std::int32_t id = 0;
    const char* event_id = nullptr;
    g_variant_get(parameters, "(i&svu)", &id, &event_id, nullptr, nullptr);
    auto chosen = self.menu_.event(TrayMenuEvent{id, event_id});
    if (!chosen) return answer.error(kInvalidArgs, chosen.error().message);
    // Answered first: the choice may end the process.
    answer.value(nullptr);
    if (*chosen) self.choose(**chosen);
  }

  static void event_group(TrayItemHost& self, GVariant* parameters, MethodAnswer& answer) {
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
    const TrayMenuEventOutcome outcome = self.menu_.event_group(events);
    answer.value(g_variant_new("(@ai)", id_array(outcome.unknown_ids)));
    for (const std::string& entry : outcome.chosen) self.choose(entry);
  }

  static void about_to_show(TrayItemHost& self, GVariant* parameters, MethodAnswer& answer) {
    std::int32_t id = 0;
    g_variant_get(parameters, "(i)", &id);
    auto update = self.menu_.about_to_show(id);
    if (!update) return answer.error(kInvalidArgs, update.error().message);
    answer.value(g_variant_new("(b)", *update));
  }

  static void about_to_show_group(TrayItemHost& self, GVariant* parameters, MethodAnswer& answer) {
    GVariant* ids = nullptr;
    g_variant_get(parameters, "(@ai)", &ids);
    GVariantPtr owned_ids(ids);
    if (refuse_oversized(answer, "ids", ids)) return;
    const TrayMenuUpdates outcome = self.menu_.about_to_show_group(id_list(ids));
    answer.value(
        g_variant_new("(@ai@ai)", id_array(outcome.updates_needed), id_array(outcome.unknown_ids)));
  }

  // The callback is optional; without one the choice has no effect, though the host has had its
  // reply.
  void choose(const std::string& entry) {
    if (spec_.chosen) spec_.chosen(entry);
  }

  static constexpr DbusSignal kNewToolTip{"NewToolTip", "()"};
  static constexpr DbusSignal kNewStatus{"NewStatus", "(s)"};
  static const DbusSignal kItemSignals[];
  static const DbusMethod<TrayItemHost> kItemMethods[];
  static const DbusProperty<TrayItemHost> kItemProperties[];
  static const DbusMethod<TrayItemHost> kMenuMethods[];
  static const DbusProperty<TrayItemHost> kMenuProperties[];

  AppCore& core_;
  GObjectRef<GDBusConnection> bus_;
  TrayItemSpec spec_;
  TrayMenu menu_;
  std::string bus_name_;
  TrayRegistration registration_;
  bool exported_ = false;
  bool looked_ = false;
  std::optional<TrayBadge> badge_;
  // What the host has registered on the bus, ended before the rest of it goes.
  BusNameWatch watcher_watch_;
  ObjectRegistration item_object_;
  ObjectRegistration menu_object_;
  BusNameOwnership bus_name_ownership_;
};

const DbusSignal TrayItemHost::kItemSignals[] = {kNewToolTip, kNewStatus};

const DbusMethod<TrayItemHost> TrayItemHost::kItemMethods[] = {
    {"ContextMenu", "(ii)", "()", &TrayItemHost::item_clicked},
    {"Activate", "(ii)", "()", &TrayItemHost::item_clicked},
    {"SecondaryActivate", "(ii)", "()", &TrayItemHost::item_clicked},
    {"Scroll", "(is)", "()", &TrayItemHost::item_clicked},
};

const DbusProperty<TrayItemHost> TrayItemHost::kItemProperties[] = {
    {"Category", "s", [](TrayItemHost&) { return g_variant_new_string("ApplicationStatus"); }},
    {"Id", "s", [](TrayItemHost& self) { return g_variant_new_string(self.spec_.id.c_str()); }},
    {"Title", "s",
     [](TrayItemHost& self) { return g_variant_new_string(self.spec_.title.c_str()); }},
    {"Status", "s",
     [](TrayItemHost& self) { return g_variant_new_string(tray_status(self.badge_).c_str()); }},
    {"WindowId", "i", [](TrayItemHost&) { return g_variant_new_int32(0); }},
    {"IconName", "s",
     [](TrayItemHost& self) { return g_variant_new_string(self.spec_.icon_name.c_str()); }},
    {"IconPixmap", "a(iiay)", [](TrayItemHost&) { return empty_pixmaps(); }},
    {"IconThemePath", "s",
     [](TrayItemHost& self) { return g_variant_new_string(self.icon_theme_path().c_str()); }},
    {"OverlayIconName", "s", [](TrayItemHost&) { return g_variant_new_string(""); }},
    {"OverlayIconPixmap", "a(iiay)", [](TrayItemHost&) { return empty_pixmaps(); }},
    {"AttentionIconName", "s",
     [](TrayItemHost& self) { return g_variant_new_string(self.spec_.icon_name.c_str()); }},
    {"AttentionIconPixmap", "a(iiay)", [](TrayItemHost&) { return empty_pixmaps(); }},
    {"AttentionMovieName", "s", [](TrayItemHost&) { return g_variant_new_string(""); }},
    {"ToolTip", "(sa(iiay)ss)", [](TrayItemHost& self) { return self.tool_tip(); }},
    {"ItemIsMenu", "b", [](TrayItemHost&) { return g_variant_new_boolean(FALSE); }},
    {"Menu", "o", [](TrayItemHost&) { return g_variant_new_object_path(kMenuPath); }},
};

const DbusMethod<TrayItemHost> TrayItemHost::kMenuMethods[] = {
    {"GetLayout", "(iias)", "(u(ia{sv}av))", &TrayItemHost::get_layout},
    {"GetGroupProperties", "(aias)", "(a(ia{sv}))", &TrayItemHost::get_group_properties},
    {"GetProperty", "(is)", "(v)", &TrayItemHost::get_property},
    {"Event", "(isvu)", "()", &TrayItemHost::event},
    {"EventGroup", "(a(isvu))", "(ai)", &TrayItemHost::event_group},
    {"AboutToShow", "(i)", "(b)", &TrayItemHost::about_to_show},
    {"AboutToShowGroup", "(ai)", "(aiai)", &TrayItemHost::about_to_show_group},
};

const DbusProperty<TrayItemHost> TrayItemHost::kMenuProperties[] = {
    {"Version", "u", [](TrayItemHost&) { return g_variant_new_uint32(3); }},
    {"TextDirection", "s", [](TrayItemHost&) { return g_variant_new_string("ltr"); }},
    {"Status", "s", [](TrayItemHost&) { return g_variant_new_string("normal"); }},
    {"IconThemePath", "as", [](TrayItemHost&) { return g_variant_new_strv(nullptr, 0); }},
};

const DbusInterface<TrayItemHost>& tray_item_interface() {
  static const DbusInterface<TrayItemHost> described{
      dbus_description::org_kde_StatusNotifierItem, kItemInterface, TrayItemHost::kItemMethods,
      TrayItemHost::kItemProperties, TrayItemHost::kItemSignals};
  return described;
}

const DbusInterface<TrayItemHost>& tray_menu_interface() {
  static const DbusInterface<TrayItemHost> described{dbus_description::com_canonical_dbusmenu,
                                                     kMenuInterface,
                                                     TrayItemHost::kMenuMethods,
                                                     TrayItemHost::kMenuProperties,
                                                     {}};
  return described;
}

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
    // The lock covers just the store and is released before the work is handed to the main thread,
    // so it is not held while signals are sent.
    std::lock_guard lock(core_->tray_badge_mutex);
    core_->tray_badge = badge;
  }
  // Signals go out on the main thread, where the item was made.
  run_on_main([core = core_, badge] {
    // Without an item nothing needs doing now: offer_tray_item reads the stored badge when it
    // creates one.
    if (core->tray) core->tray->set_badge(badge);
  });
}

}  // namespace orvel
