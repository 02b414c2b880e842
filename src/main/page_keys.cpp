/*
 * Keeps one table of key combinations and turns it into window shortcuts, whose callbacks pass the
 * table's action to a single switch that drives the window.
 */
#include "main/page_keys.h"

#include <array>
#include <string>

namespace orvel {
namespace {

constexpr std::array<PageKey, 4> kPageKeys = {{
    {"Alt+Left", PageKeyAction::Back},
    {"Alt+Right", PageKeyAction::Forward},
    {"Shift+F3", PageKeyAction::FindPrevious},
    {"F3", PageKeyAction::FindNext},
}};

// Results are dropped, so a step that fails is ignored silently.
void run(PageKeyAction action, const Window& window) {
  switch (action) {
    case PageKeyAction::Back:
      (void)window.go_back();
      break;
    case PageKeyAction::Forward:
      (void)window.go_forward();
      break;
    case PageKeyAction::FindNext:
      (void)window.find_next(false);
      break;
    // The flag is the direction: true searches backwards.
    case PageKeyAction::FindPrevious:
      (void)window.find_next(true);
      break;
  }
}

}  // namespace

// The span stays valid because the table has static storage.
std::span<const PageKey> page_keys() { return kPageKeys; }

std::vector<WindowShortcut> page_key_shortcuts() {
  std::vector<WindowShortcut> shortcuts;
  for (const PageKey& key : kPageKeys) {
    // The action is captured by value, so the callback does not depend on the loop variable.
    shortcuts.push_back(
        WindowShortcut{std::string(key.keys),
                       [action = key.action](const Window& window) { run(action, window); }});
  }
  return shortcuts;
}

}  // namespace orvel
