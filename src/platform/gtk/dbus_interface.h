#pragma once

// An interface the program exports on a bus: its description, read from the XML that is built
// into the program, and the dispatch table that serves it. The table names a typed handler
// for every method and a reader for every property, each with the type it takes or gives, and
// is checked against the description before anything is exported: a method the description
// has and the table lacks, or the other way round, or a type that differs, refuses the export.

#include <gio/gio.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gtk/dbus_registration.h"
#include "platform/gtk/gobject_ref.h"
#include "platform/gtk/method_answer.h"
#include "support/error.h"

namespace orvel {

using DbusInterfaceInfoPtr =
    std::unique_ptr<GDBusInterfaceInfo, FreeWith<g_dbus_interface_info_unref>>;

// The interface `name` of the description `xml`; an error for XML that does not parse or that
// lacks the interface.
Result<DbusInterfaceInfoPtr> parse_interface(std::string_view xml, std::string_view name);

// A table's member as the check sees it: for a method the types of its arguments and of its
// answer as tuples ("(ii)", "()"), for a property its type.
struct DbusMember {
  std::string_view name;
  std::string_view in;
  std::string_view out;
};

struct DbusDispatchTable {
  std::vector<DbusMember> methods;
  std::vector<DbusMember> properties;
  // The signals the program emits, each with the tuple type of its arguments: a part of those
  // declared, as an interface may declare some that a program never has cause to send.
  std::vector<DbusMember> signals;
};

// Whether `table` serves exactly what `interface` declares, with the same types, and emits
// only signals it declares.
Result<void> check_dispatch(const GDBusInterfaceInfo& interface, const DbusDispatchTable& table);

// A method of `Target`. GDBus has checked the arguments against the description, which the
// table was checked against, so a handler reads them in the tuple type it declares.
template <class Target>
struct DbusMethod {
  const char* name;
  const char* in;
  const char* out;
  void (*handle)(Target& target, GVariant* parameters, MethodAnswer& answer);
};

// A property of `Target`: its reader gives a (floating) value of the declared type.
template <class Target>
struct DbusProperty {
  const char* name;
  const char* type;
  GVariant* (*read)(Target& target);
};

// A signal the program emits, with the tuple type of its arguments.
struct DbusSignal {
  const char* name;
  const char* type;
};

template <class Target>
struct DbusInterface {
  std::string_view xml;
  const char* name;
  std::span<const DbusMethod<Target>> methods;
  std::span<const DbusProperty<Target>> properties;
  std::span<const DbusSignal> signals;

  DbusDispatchTable table() const {
    DbusDispatchTable described;
    for (const auto& method : methods) {
      described.methods.push_back({method.name, method.in, method.out});
    }
    for (const auto& property : properties) {
      described.properties.push_back({property.name, property.type, {}});
    }
    for (const auto& signal : signals) described.signals.push_back({signal.name, signal.type, {}});
    return described;
  }
};

namespace dbus_dispatch {

// What an exported object's callbacks are given: its table and a weak hold on its target,
// which may go before GDBus's last call reaches it.
template <class Target>
struct Served {
  std::span<const DbusMethod<Target>> methods;
  std::span<const DbusProperty<Target>> properties;
  std::weak_ptr<Target> target;
};

template <class Entry>
const Entry* find(std::span<const Entry> entries, const char* name) {
  const auto found = std::ranges::find_if(
      entries, [name](const Entry& entry) { return std::string_view(entry.name) == name; });
  return found != entries.end() ? &*found : nullptr;
}

template <class Target>
void call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
          GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) noexcept {
  const Served<Target>& served = Carried<Served<Target>>::of(data);
  const DbusMethod<Target>* entry = find(served.methods, method);
  // Named by the table, whose names outlive the call: an answer may be given later.
  MethodAnswer answer(invocation, entry != nullptr ? entry->name : "a method");
  const std::shared_ptr<Target> target = served.target.lock();
  if (entry == nullptr || !target) {
    answer.error("org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    return;
  }
  answer_without_unwinding(answer, [&] { entry->handle(*target, parameters, answer); });
}

template <class Target>
GVariant* read(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
               GError** error, gpointer data) noexcept {
  const Served<Target>& served = Carried<Served<Target>>::of(data);
  const DbusProperty<Target>* entry = find(served.properties, name);
  const std::shared_ptr<Target> target = served.target.lock();
  if (entry == nullptr || !target) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
  }
  try {
    return entry->read(*target);
  } catch (const std::exception& failure) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "cannot read %s: %s", name,
                failure.what());
  } catch (...) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_FAILED, "cannot read %s", name);
  }
  return nullptr;
}

template <class Target>
constexpr GDBusInterfaceVTable vtable{&call<Target>, &read<Target>, nullptr, {}};

}  // namespace dbus_dispatch

// Exports `interface` at `path`, served by `target` for as long as both the registration and
// the target last. Calls come in the thread-default main context of the calling thread.
template <class Target>
Result<ObjectRegistration> export_interface(GDBusConnection* bus, const char* path,
                                            const DbusInterface<Target>& interface,
                                            std::weak_ptr<Target> target) {
  Result<DbusInterfaceInfoPtr> info = parse_interface(interface.xml, interface.name);
  if (!info) return std::unexpected(info.error());
  if (Result<void> checked = check_dispatch(**info, interface.table()); !checked) {
    return std::unexpected(checked.error());
  }
  return register_object(
      bus, path, info->get(), &dbus_dispatch::vtable<Target>,
      dbus_dispatch::Served<Target>{interface.methods, interface.properties, std::move(target)});
}

// Logs why an export was refused.
void report_refused_export(const Error& error);

}  // namespace orvel
