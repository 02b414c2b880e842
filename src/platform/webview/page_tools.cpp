#include "platform/webview/page_tools.h"

#include "support/ascii.h"

namespace orvel {

bool is_bare_document(std::string_view mime_type) {
  std::string_view essence = mime_type.substr(0, mime_type.find(';'));
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) {
    essence.remove_suffix(1);
  }
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) {
    essence.remove_prefix(1);
  }
  if (essence.empty()) return false;
  // The two types the engine builds a page from; everything else it shows as the file itself
  // (an image viewer, its PDF viewer, text in a plain frame) or not at all.
  const std::string type = ascii_lowercase(essence);
  return type != "text/html" && type != "application/xhtml+xml";
}

std::optional<HistoryStep> history_step_for_button(unsigned button) {
  switch (button) {
    case 8:
      return HistoryStep::Back;
    case 9:
      return HistoryStep::Forward;
    default:
      return std::nullopt;
  }
}

std::string find_match_text(std::uint64_t count, std::uint64_t limit) {
  if (count == 0) return "No matches";
  if (count > limit) return "More than " + std::to_string(limit) + " matches";
  if (count == 1) return "1 match";
  return std::to_string(count) + " matches";
}

}  // namespace orvel
