#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "platform/toolkit/window.h"

namespace orvel {

enum class PageKeyAction { Back, Forward, FindNext, FindPrevious };

struct PageKey {
  std::string_view keys;  // in the menu's shortcut syntax
  PageKeyAction action;
};

// The browser keys of the main window that no menu lists: Alt+Left and Alt+Right through the
// page's history, F3 and Shift+F3 through the matches of the find bar. The longer combination
// comes first, so that F3 never stands in for Shift+F3.
std::span<const PageKey> page_keys();

// The keys above as the window's own shortcuts.
std::vector<WindowShortcut> page_key_shortcuts();

}  // namespace orvel
