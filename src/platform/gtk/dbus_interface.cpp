// Reading an exported interface's built-in description and checking its dispatch table against
// it, method by method and type by type, before the interface is exported.

#include "platform/gtk/dbus_interface.h"

#include <cstdio>
#include <set>

namespace orvel {
namespace {

// Turns interface XML into a counted GDBus description, then holds a table of handlers against it.
// parse_interface comes first and refuses malformed argument and property types, so check_dispatch
// can compare signatures as plain text. check_dispatch settles names before types, because its
// method and property lookups rely on every served name being declared. Argument lists are
// compared as one tuple string, built here: two arguments of type "i" give "(ii)", and a null or
// empty list gives "()". The first mismatch ends a check with an error naming the interface.
std::string tuple_of(GDBusArgInfo** args) {
  std::string tuple = "(";
  for (GDBusArgInfo** arg = args; arg != nullptr && *arg != nullptr; ++arg) {
    tuple += (*arg)->signature;
  }
  return tuple + ")";
}

// Every name of `declared` is in `served` and the other way round, each once.
template <class Declared>
Result<void> check_names(std::string_view interface, std::string_view kind, Declared** declared,
                         const std::vector<DbusMember>& served) {
  // Holds the served names not yet matched by a declaration. The views point into `served`, which
  // must outlive the set.
  std::set<std::string_view> names;
  for (const DbusMember& member : served) {
    if (!names.insert(member.name).second) {
      return fail(std::string(interface) + ": the " + std::string(kind) + " " +
                  std::string(member.name) + " is served twice");
    }
  }
  for (Declared** entry = declared; entry != nullptr && *entry != nullptr; ++entry) {
    // Erasing pairs each declaration with one served name, so a name declared twice fails on its
    // second turn, reported as not served.
    if (names.erase((*entry)->name) == 0) {
      return fail(std::string(interface) + ": the " + std::string(kind) + " " + (*entry)->name +
                  " is not served");
    }
  }
  // What is left was served without a declaration; only the first in sorted order is reported.
  if (!names.empty()) {
    return fail(std::string(interface) + ": the " + std::string(kind) + " " +
                std::string(*names.begin()) + " is not declared");
  }
  return {};
}

// `what` is the verb of the message: "takes" with "(ii)" against "(i)" reads "takes (ii), its
// handler (i)".
Result<void> check_type(std::string_view interface, std::string_view member, std::string_view what,
                        std::string_view declared, std::string_view served) {
  if (declared == served) return {};
  return fail(std::string(interface) + ": " + std::string(member) + " " + std::string(what) + " " +
              std::string(declared) + ", its handler " + std::string(served));
}

}  // namespace

Result<DbusInterfaceInfoPtr> parse_interface(std::string_view xml, std::string_view name) {
  // GLib wants null-terminated strings, which a string_view does not promise, hence the copies.
  const std::string text(xml);
  const std::string wanted(name);
  GErrorSlot error;
  std::unique_ptr<GDBusNodeInfo, FreeWith<g_dbus_node_info_unref>> node(
      g_dbus_node_info_new_for_xml(text.c_str(), error.out()));
  if (!node) {
    return fail("the description of " + wanted + " does not parse: " +
                (error.get() != nullptr ? error.get()->message : "no reason given"));
  }
  GDBusInterfaceInfo* interface = g_dbus_node_info_lookup_interface(node.get(), wanted.c_str());
  if (interface == nullptr) return fail("the description of " + wanted + " lacks it");
  // Types GDBus takes as they are written, checked here so that no bad one reaches a call.
  auto valid = [](GDBusArgInfo** args) {
    for (GDBusArgInfo** arg = args; arg != nullptr && *arg != nullptr; ++arg) {
      // Each signature must be exactly one complete type. A single argument written "ii" is
      // refused here; otherwise tuple_of would make "(ii)" of it, the same as for two arguments.
      if (!g_variant_type_string_is_valid((*arg)->signature)) return false;
    }
    return true;
  };
  for (GDBusMethodInfo** method = interface->methods; method && *method; ++method) {
    if (!valid((*method)->in_args) || !valid((*method)->out_args)) {
      return fail(wanted + ": " + (*method)->name + " has an invalid type");
    }
  }
  for (GDBusSignalInfo** signal = interface->signals; signal && *signal; ++signal) {
    if (!valid((*signal)->args))
      return fail(wanted + ": " + (*signal)->name + " has an invalid type");
  }
  for (GDBusPropertyInfo** property = interface->properties; property && *property; ++property) {
    if (!g_variant_type_string_is_valid((*property)->signature)) {
      return fail(wanted + ": " + (*property)->name + " has an invalid type");
    }
  }
  // The lookup only borrows the interface from the node, which is released on return. The extra
  // reference keeps the interface alive for the caller.
  return DbusInterfaceInfoPtr(g_dbus_interface_info_ref(interface));
}

Result<void> check_dispatch(const GDBusInterfaceInfo& interface, const DbusDispatchTable& table) {
  const std::string_view name(interface.name);
  if (auto names = check_names(name, "method", interface.methods, table.methods); !names) {
    return names;
  }
  if (auto names = check_names(name, "property", interface.properties, table.properties); !names) {
    return names;
  }
  for (const DbusMember& method : table.methods) {
    const std::string member(method.name);
    // Cannot be null, since check_names has matched every served method to a declaration. The cast
    // is there because GDBus's lookup takes a non-const pointer.
    const GDBusMethodInfo* declared = g_dbus_interface_info_lookup_method(
        const_cast<GDBusInterfaceInfo*>(&interface), member.c_str());
    if (auto in = check_type(name, member, "takes", tuple_of(declared->in_args), method.in); !in) {
      return in;
    }
    if (auto out = check_type(name, member, "answers", tuple_of(declared->out_args), method.out);
        !out) {
      return out;
    }
  }
  for (const DbusMember& signal : table.signals) {
    const std::string member(signal.name);
    const GDBusSignalInfo* declared = g_dbus_interface_info_lookup_signal(
        const_cast<GDBusInterfaceInfo*>(&interface), member.c_str());
    // Signals skip check_names, as the table may list only some of those declared, so an unknown
    // name first shows up here and must be caught before its arguments are read.
    if (declared == nullptr) {
      return fail(std::string(name) + ": the signal " + member + " is not declared");
    }
    if (auto type = check_type(name, member, "carries", tuple_of(declared->args), signal.in);
        !type) {
      return type;
    }
  }
  for (const DbusMember& property : table.properties) {
    const std::string member(property.name);
    const GDBusPropertyInfo* declared = g_dbus_interface_info_lookup_property(
        const_cast<GDBusInterfaceInfo*>(&interface), member.c_str());
    // A property has a single type, kept in `in` and compared bare, without the tuple's
    // parentheses.
    if (auto type = check_type(name, member, "is", declared->signature, property.in); !type) {
      return type;
    }
  }
  return {};
}

void report_refused_export(const Error& error) {
  std::fprintf(stderr, "orvel: %s\n", error.message.c_str());
}

}  // namespace orvel
