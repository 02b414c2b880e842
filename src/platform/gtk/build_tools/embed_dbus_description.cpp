// Turns the description of a bus interface into a header that holds it, at build time, after
// checking it as the program will: every interface in it must parse with GDBus and name only
// valid types. A description that does not stops the build.
//
//   embed_dbus_description DESCRIPTION.xml HEADER.h NAME

#include <gio/gio.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>

#include "platform/gtk/dbus_interface.h"

namespace {

int refuse(const std::string& why) {
  std::fprintf(stderr, "embed_dbus_description: %s\n", why.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return refuse("usage: embed_dbus_description DESCRIPTION.xml HEADER.h NAME");
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) return refuse(std::string("cannot read ") + argv[1]);
  const std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string delimiter = ")xml\"";
  if (xml.find(delimiter) != std::string::npos) {
    return refuse(std::string(argv[1]) + " holds " + delimiter);
  }

  orvel::GErrorSlot error;
  std::unique_ptr<GDBusNodeInfo, orvel::FreeWith<g_dbus_node_info_unref>> node(
      g_dbus_node_info_new_for_xml(xml.c_str(), error.out()));
  if (!node) return refuse(std::string(argv[1]) + ": " + error.get()->message);
  if (node->interfaces == nullptr || node->interfaces[0] == nullptr) {
    return refuse(std::string(argv[1]) + " describes no interface");
  }
  for (GDBusInterfaceInfo** interface = node->interfaces; *interface != nullptr; ++interface) {
    if (auto parsed = orvel::parse_interface(xml, (*interface)->name); !parsed) {
      return refuse(std::string(argv[1]) + ": " + parsed.error().message);
    }
  }

  std::ostringstream header;
  header << "#pragma once\n\n// Made at build time from " << argv[1] << ".\n\n"
         << "#include <string_view>\n\nnamespace orvel::dbus_description {\n\n"
         << "inline constexpr std::string_view " << argv[3] << " = R\"xml(" << xml
         << ")xml\";\n\n}  // namespace orvel::dbus_description\n";
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out << header.str();
  out.close();
  if (!out) return refuse(std::string("cannot write ") + argv[2]);
  return 0;
}
