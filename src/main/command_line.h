#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// What `orvel --version` and `orvel --help` print; every other command line starts (or hands
// over to) the program as usual, so nothing is returned for it.
struct CommandLineAnswer {
  std::string text;  // written to standard output, then the process exits with status 0
};

std::optional<CommandLineAnswer> answer_command_line(int argc, const char* const* argv,
                                                     std::string_view product_name,
                                                     std::string_view version);

}  // namespace orvel
