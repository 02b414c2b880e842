#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// What `orvel --version` and `orvel --help` print; every other command line starts (or hands
// over to) the program as usual, so nothing is returned for it.
struct CommandLineAnswer {
  std::string text;  // written to standard output, then the process exits with status 0
};

std::optional<CommandLineAnswer> answer_command_line(int argc, const char* const* argv,
                                                     std::string_view product_name,
                                                     std::string_view version);

// The option of a launch that asks the running instance to quit, as Quit Orvel in its menu
// does; the desktop entry's "Quit Orvel" action runs it.
inline constexpr std::string_view kQuitOption = "--quit";

// Whether a launch asks the running instance to quit: its first argument after the program
// path is exactly the option. The launcher asks this of its own command line, the running
// instance of the arguments a launch handed over.
bool asks_to_quit(int argc, const char* const* argv);
bool asks_to_quit(const std::vector<std::string>& args);

// The option of a start with the session ("Start at Login"): the window starts hidden, or
// minimised where no tray host shows the tray item; a launch with it while Orvel runs does
// nothing at all.
inline constexpr std::string_view kBackgroundOption = "--background";

// Whether a launch asks for a background start: its first argument after the program path is
// exactly the option. Asked of the program's own command line and of a hand-over's arguments.
bool asks_for_background(int argc, const char* const* argv);
bool asks_for_background(const std::vector<std::string>& args);

}  // namespace orvel
