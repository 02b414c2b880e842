#pragma once

#include <functional>
#include <string>

namespace orvel {

// Whether the toolkit knows a key by this name ("F5", "Delete", "plus").
using KeyNameKnown = std::function<bool(const std::string& name)>;

// Shortcut text in the menu's syntax ("CmdOrCtrl+Shift+Q", "F5") as the toolkit's accelerator
// text ("<Control><Shift>q", "F5"). Modifiers come first, joined by '+', the key last: a single
// letter or digit, or a name the toolkit knows. Empty when the text cannot be read that way.
std::string accelerator_text(const std::string& text, const KeyNameKnown& key_known);

}  // namespace orvel
