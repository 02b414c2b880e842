#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orvel {

// Whether the engine shows a top-level response of this MIME type as a bare document (an
// image, a PDF, plain text, any file) rather than as a web page with scripts of its own. Such a
// document offers no way back into the application, so the window offers one. The type is
// compared without its parameters and case; an empty type (a page the program made itself, or
// none yet) is no bare document.
bool is_bare_document(std::string_view mime_type);

enum class HistoryStep { Back, Forward };

// The history step of a mouse button, as browsers map them: the "back" and "forward" side
// buttons are buttons 8 and 9 on every desktop.
std::optional<HistoryStep> history_step_for_button(unsigned button);

// The find bar's count of matches: "No matches", "1 match", "12 matches", and for a count the
// engine only reports as larger than `limit`, "More than <limit> matches".
std::string find_match_text(std::uint64_t count, std::uint64_t limit);

}  // namespace orvel
