#pragma once

#include <string>
#include <string_view>

namespace orvel {

// Makes text safe for one log line: control characters (C0, DEL, C1), the Unicode line and
// paragraph separators and bytes that are not UTF-8 become visible escapes ("\n", "\t", "\x1b",
// "\u009b"), so text from the server or an archive can neither start a line of its own nor
// reach the terminal as a control sequence. Everything else passes unchanged.
std::string escape_log_text(std::string_view text);

// Writes "orvel-update: " and the escaped text as one line on standard error.
void write_update_log(std::string_view text);

}  // namespace orvel
