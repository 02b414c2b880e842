/*
 * Decides from the first argument after the program path what a launch wants: a printed answer, a
 * quit, a background start or none of these. The functions keep no state and print nothing
 * themselves; the launcher writes the returned text and exits. The pointer overloads read a
 * process's own command line, the vector ones the arguments another launch handed over, and both
 * must agree on what counts.
 */
#include "main/command_line.h"

namespace orvel {

std::optional<CommandLineAnswer> answer_command_line(int argc, const char* const* argv,
                                                     std::string_view product_name,
                                                     std::string_view version) {
  // Only a first argument that is exactly one of the two options counts: a desktop entry or
  // a script passing anything else must keep handing over to the running instance.
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) {
    return std::nullopt;
  }
  // Arguments after the first are not looked at, so "--version --help" prints the version.
  const std::string_view option = argv[1];
  // A std::string copy, because the pieces below are joined with +, which needs a string operand.
  const std::string name(product_name);
  if (option == "--version") {
    return CommandLineAnswer{name + " " + std::string(version) + "\n"};
  }
  if (option == "--help") {
    return CommandLineAnswer{
        "Usage: orvel [--version | --help | --quit | --background]\n"
        "\n" +
        name +
        " shows one hosted web application in its own desktop window. Starting it again\n"
        "while it runs brings the window forward; closing the window only hides it, and\n"
        "Ctrl+Q quits. Every setting is compiled in; other arguments are ignored.\n"
        "\n"
        "Environment:\n"
        "  ORVEL_START_HIDDEN     when set, to any value, the window starts hidden\n"
        "  ORVEL_UPDATE_ENDPOINT  the release manifest URL the update check reads instead\n"
        "                         of the compiled-in one (https only)\n"
        "\n"
        "Options:\n"
        "  --version     print the product name and version, then exit\n"
        "  --help        print this text, then exit\n"
        "  --quit        quit the running Orvel, even with its window hidden; starts\n"
        "                nothing when none runs\n"
        "  --background  start without showing the window (minimised when the desktop\n"
        "                shows no tray item), as Start at Login does; does nothing\n"
        "                when Orvel already runs\n"
        "\n"
        "Screen readers read the page only with GTK 4.14 or later (Debian 13); with\n"
        "GTK 4.8 (Debian 12) they read the window and its menus, not the page.\n"
        "\n"
        "The manual page: man orvel (share/man/man1/orvel.1 in the installation).\n"};
  }
  // "--quit" and "--background" end up here too; the launcher tests for them separately.
  return std::nullopt;
}

// The checks run left to right, so argv[1] is compared only once it is known to exist. Comparing
// with a string_view compares the characters, not the pointers.
bool asks_to_quit(int argc, const char* const* argv) {
  return argc >= 2 && argv != nullptr && argv[1] != nullptr && argv[1] == kQuitOption;
}

bool asks_to_quit(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kQuitOption;
}

bool asks_for_background(int argc, const char* const* argv) {
  return argc >= 2 && argv != nullptr && argv[1] != nullptr && argv[1] == kBackgroundOption;
}

// Position matters: {"orvel", "--background", "--quit"} is a background start and not a request to
// quit.
bool asks_for_background(const std::vector<std::string>& args) {
  return args.size() >= 2 && args[1] == kBackgroundOption;
}

}  // namespace orvel
