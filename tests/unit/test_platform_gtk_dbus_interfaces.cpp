// The interfaces the program exports: each description built into the program is the file in
// data/dbus, parses, and is served by its dispatch table, method for method and property for
// property, with the same types; and the check that guards every export catches a table that
// is not.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/gtk/dbus_interface.h"
#include "platform/gtk/engine_notifications.h"
#include "platform/gtk/tray.h"

namespace orvel {
namespace {

// Works through each interface from its XML text to its dispatch table. exported() gathers the
// built-in ones as rows; one test compares a row's text with its file on disk, and the next parses
// it and looks up the declared members with find(), while tuple_of() turns argument lists into the
// signature form the table uses. The last two tests go the other way: they feed in spoiled copies
// of one table and small faulty descriptions, and expect an error that names the culprit.
struct Exported {
  std::string_view xml;
  const char* name;
  DbusDispatchTable table;
};

// The tray menu has to stay second: the test that spoils tables takes exported()[1] and expects
// that menu's member names.
std::vector<Exported> exported() {
  return {
      {tray_item_interface().xml, tray_item_interface().name, tray_item_interface().table()},
      {tray_menu_interface().xml, tray_menu_interface().name, tray_menu_interface().table()},
      {engine_notifications_interface().xml, engine_notifications_interface().name,
       engine_notifications_interface().table()},
  };
}

// GDBus ends its argument arrays with a null entry and may pass a null array when there are no
// arguments; both an empty and a null array give "()". Arguments i, i and as give "(iias)".
std::string tuple_of(GDBusArgInfo** args) {
  std::string tuple = "(";
  for (GDBusArgInfo** arg = args; arg != nullptr && *arg != nullptr; ++arg) {
    tuple += (*arg)->signature;
  }
  return tuple + ")";
}

// The result points into `members`, so it is valid only while that vector lives unchanged. With
// duplicate names the first one wins, which is why the callers compare counts as well.
const DbusMember* find(const std::vector<DbusMember>& members, std::string_view name) {
  for (const DbusMember& member : members) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// Binary mode keeps the bytes as stored, for an exact comparison. A file that cannot be opened
// reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DbusInterfaces, EachFileIsBuiltInAsItIs) {
  std::set<std::string> files;
  for (const auto& entry :
       std::filesystem::directory_iterator(std::filesystem::path(ORVEL_SOURCE_DIR) / "data/dbus")) {
    files.insert(entry.path().filename().string());
  }
  for (const Exported& interface : exported()) {
    const std::string file = std::string(interface.name) + ".xml";
    // erase() returns how many names it removed, so 1 proves that the file exists and that no
    // earlier interface has claimed it. What remains after the loop is a file without an
    // interface.
    ASSERT_EQ(files.erase(file), 1u) << file;
    EXPECT_EQ(interface.xml,
              read_file(std::filesystem::path(ORVEL_SOURCE_DIR) / "data/dbus" / file))
        << file;
  }
  // The message is built only when the expectation fails, so begin() is dereferenced only when the
  // set has an element.
  EXPECT_TRUE(files.empty()) << "not exported: " << *files.begin();
}

TEST(DbusInterfaces, EveryMethodAndPropertyHasItsHandler) {
  for (const Exported& interface : exported()) {
    SCOPED_TRACE(interface.name);
    Result<DbusInterfaceInfoPtr> info = parse_interface(interface.xml, interface.name);
    ASSERT_TRUE(info) << info.error().message;
    std::size_t declared_methods = 0;
    for (GDBusMethodInfo** method = (*info)->methods; method && *method; ++method) {
      ++declared_methods;
      const DbusMember* served = find(interface.table.methods, (*method)->name);
      ASSERT_NE(served, nullptr) << (*method)->name;
      EXPECT_EQ(served->in, tuple_of((*method)->in_args)) << (*method)->name;
      EXPECT_EQ(served->out, tuple_of((*method)->out_args)) << (*method)->name;
    }
    // The lookups above go from description to table only. Equal counts close the other direction:
    // an extra or repeated table entry passes every lookup but makes the table longer.
    EXPECT_EQ(interface.table.methods.size(), declared_methods);
    std::size_t declared_properties = 0;
    for (GDBusPropertyInfo** property = (*info)->properties; property && *property; ++property) {
      ++declared_properties;
      const DbusMember* served = find(interface.table.properties, (*property)->name);
      ASSERT_NE(served, nullptr) << (*property)->name;
      // A property has a single type, so `in` holds it bare, as "u", and not as a tuple like
      // "(u)".
      EXPECT_EQ(served->in, (*property)->signature) << (*property)->name;
    }
    EXPECT_EQ(interface.table.properties.size(), declared_properties);
    // Signals are checked from table to description only: a declared signal that the table leaves
    // out passes here.
    for (const DbusMember& signal : interface.table.signals) {
      const GDBusSignalInfo* declared =
          g_dbus_interface_info_lookup_signal(info->get(), std::string(signal.name).c_str());
      ASSERT_NE(declared, nullptr) << signal.name;
      EXPECT_EQ(signal.in, tuple_of(declared->args)) << signal.name;
    }
    // Without this, a description with no methods and an empty table would agree trivially.
    EXPECT_GT(declared_methods, 0u);
    // The check every export passes first agrees.
    Result<void> checked = check_dispatch(**info, interface.table);
    EXPECT_TRUE(checked) << (checked ? "" : checked.error().message);
  }
}

TEST(DbusInterfaces, CheckRefusesATableThatDoesNotServeItsInterface) {
  const Exported menu = exported()[1];
  Result<DbusInterfaceInfoPtr> info = parse_interface(menu.xml, menu.name);
  ASSERT_TRUE(info);
  // The cases rely on the order of the menu's table: GetLayout is methods[0], AboutToShow
  // methods[5], AboutToShowGroup the last method and Version the first property. Reordering the
  // table means adjusting them.
  const struct {
    const char* fault;
    void (*spoil)(DbusDispatchTable&);
    const char* named;
  } cases[] = {
      {"a method missing", [](DbusDispatchTable& t) { t.methods.pop_back(); },
       "AboutToShowGroup is not served"},
      {"a method too many",
       [](DbusDispatchTable& t) {
         t.methods.push_back({"Forget", "()", "()"});
       },
       "Forget is not declared"},
      {"a method twice", [](DbusDispatchTable& t) { t.methods.push_back(t.methods.front()); },
       "GetLayout is served twice"},
      {"arguments of another type", [](DbusDispatchTable& t) { t.methods[0].in = "(iis)"; },
       "GetLayout takes (iias), its handler (iis)"},
      {"an answer of another type", [](DbusDispatchTable& t) { t.methods[5].out = "(i)"; },
       "AboutToShow answers (b), its handler (i)"},
      {"a property missing", [](DbusDispatchTable& t) { t.properties.erase(t.properties.begin()); },
       "Version is not served"},
      {"a property of another type", [](DbusDispatchTable& t) { t.properties[0].in = "i"; },
       "Version is u, its handler i"},
      {"a signal not declared",
       [](DbusDispatchTable& t) {
         t.signals.push_back({"Shouted", "()", {}});
       },
       "the signal Shouted is not declared"},
      {"a signal carrying another type",
       [](DbusDispatchTable& t) {
         // The interface does declare this name, so only the comparison of types, (ui) against
         // (u), can reject the entry.
         t.signals.push_back({"LayoutUpdated", "(u)", {}});
       },
       "LayoutUpdated carries (ui), its handler (u)"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one fault from hiding the next.
    DbusDispatchTable table = menu.table;
    c.spoil(table);
    Result<void> checked = check_dispatch(**info, table);
    ASSERT_FALSE(checked) << c.fault;
    EXPECT_NE(checked.error().message.find(c.named), std::string::npos)
        << c.fault << ": " << checked.error().message;
  }
}

TEST(DbusInterfaces, ADescriptionThatDoesNotParseIsAnError) {
  // Every case is parsed as a.B. The first is cut off before its closing tags; the second is well
  // formed but describes a.C. The last two are sound XML with bad signatures: "(i" never closes
  // its tuple, and "q?" has a stray character after the valid type q.
  const struct {
    const char* xml;
    const char* named;
  } cases[] = {
      {"<node><interface name='a.B'>", "does not parse"},
      {"<node><interface name='a.C'/></node>", "lacks it"},
      {"<node><interface name='a.B'><method name='M'><arg type='(i' direction='in'/></method>"
       "</interface></node>",
       "M has an invalid type"},
      {"<node><interface name='a.B'><property name='P' type='q?' access='read'/></interface>"
       "</node>",
       "P has an invalid type"},
  };
  for (const auto& c : cases) {
    Result<DbusInterfaceInfoPtr> info = parse_interface(c.xml, "a.B");
    ASSERT_FALSE(info) << c.xml;
    EXPECT_NE(info.error().message.find(c.named), std::string::npos) << info.error().message;
  }
}

}  // namespace
}  // namespace orvel
