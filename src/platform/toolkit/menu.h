#pragma once

// The application's menu bar as the toolkit shows it, and the choice of one of its items.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

// The toolkit's standard items; each acts on the focused web view or window.
enum class StandardItem {
  Undo,
  Redo,
  Separator,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  CloseWindow
};

struct MenuItem {
  // Either a custom item (id, text, shortcut) or a standard one.
  std::optional<StandardItem> standard;
  std::string id;
  std::string text;
  std::string shortcut;  // accelerator text such as "CmdOrCtrl+Q"; unparsable means none
  bool enabled = true;
  // Makes a custom item a check item: asked whether it is checked each time its menu opens
  // and again after it was chosen, on the main thread.
  std::function<bool()> checked{};
};

struct Submenu {
  std::string title;
  std::vector<MenuItem> items;
  bool enabled = true;
};

struct Menu {
  std::vector<Submenu> submenus;
};

struct MenuEvent {
  std::string id;
};

}  // namespace orvel
