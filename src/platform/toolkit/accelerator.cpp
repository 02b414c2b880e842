#include "platform/toolkit/accelerator.h"

#include <cctype>
#include <optional>
#include <string_view>

namespace orvel {
namespace {

// The modifier names of the menu's syntax, as the toolkit writes them. "CmdOrCtrl" is Control
// on a desktop without a Command key; a plain "Cmd" asks for that key itself, which is Super.
std::optional<std::string_view> modifier(std::string_view name) {
  if (name == "CmdOrCtrl" || name == "CommandOrControl" || name == "Ctrl" || name == "Control") {
    return "<Control>";
  }
  if (name == "Shift") return "<Shift>";
  if (name == "Alt" || name == "Option") return "<Alt>";
  if (name == "Super" || name == "Cmd" || name == "Command") return "<Super>";
  return std::nullopt;
}

}  // namespace

std::string accelerator_text(const std::string& text, const KeyNameKnown& key_known) {
  if (text.empty()) {
    return {};
  }
  std::string accel;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = text.find('+', start);
    if (plus == std::string::npos) break;
    const std::optional<std::string_view> mod =
        modifier(std::string_view(text).substr(start, plus - start));
    if (!mod) return {};
    accel += *mod;
    start = plus + 1;
  }
  const std::string key = text.substr(start);
  if (key.size() == 1 && std::isalnum(static_cast<unsigned char>(key[0]))) {
    accel += static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  } else if (!key.empty() && key_known(key)) {
    accel += key;
  } else {
    return {};
  }
  return accel;
}

}  // namespace orvel
