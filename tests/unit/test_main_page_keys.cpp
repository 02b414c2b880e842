// The main window's browser keys and the menu items of find and print.

#include "main/page_keys.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "main/app_menu.h"
#include "main/page_recovery.h"
#include "platform/toolkit/accelerator.h"

namespace orvel {
namespace {

// Judges key names for accelerator_text in this file, so the result depends on this fixed list and
// not on the keys a toolkit reports.
bool key_known(const std::string& name) {
  return name == "Left" || name == "Right" || name == "F3" || name == "F5";
}

TEST(PageKeys, EachKeyReadsAsTheToolkitsAndActsOnce) {
  struct Expected {
    const char* keys;
    const char* accelerator;
    PageKeyAction action;
  };
  // The order counts: the loops below compare row i with entry i of page_keys() and of
  // page_key_shortcuts().
  const std::vector<Expected> expected = {
      {"Alt+Left", "<Alt>Left", PageKeyAction::Back},
      {"Alt+Right", "<Alt>Right", PageKeyAction::Forward},
      {"Shift+F3", "<Shift>F3", PageKeyAction::FindPrevious},
      {"F3", "F3", PageKeyAction::FindNext},
  };
  // Stops the test on a mismatch, because the loop indexes page_keys() up to the size of the
  // expected table.
  ASSERT_EQ(page_keys().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].keys);
    EXPECT_EQ(page_keys()[i].keys, expected[i].keys);
    EXPECT_EQ(page_keys()[i].action, expected[i].action);
    EXPECT_EQ(accelerator_text(std::string(page_keys()[i].keys), key_known),
              expected[i].accelerator);
  }
  const std::vector<WindowShortcut> shortcuts = page_key_shortcuts();
  ASSERT_EQ(shortcuts.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(shortcuts[i].keys, expected[i].keys);
    // The action is only checked for being set and is not run; which action a key stands for is
    // checked on page_keys() above.
    EXPECT_TRUE(shortcuts[i].action);
  }
}

TEST(PageKeys, NoneTakesTheReloadKeys) {
  // Holds accelerator texts instead of the keys as written, so both tables are compared in one
  // notation.
  std::set<std::string> taken;
  for (const WindowShortcut& shortcut : reload_shortcuts()) {
    taken.insert(accelerator_text(shortcut.keys, key_known));
  }
  for (const PageKey& key : page_keys()) {
    EXPECT_FALSE(taken.contains(accelerator_text(std::string(key.keys), key_known))) << key.keys;
  }
}

TEST(AppMenu, PrintAndFindAreItemsOfTheirOwnWithTheBrowsersKeys) {
  auto menu = build_app_menu(AppHandle(nullptr), [] { return false; });
  ASSERT_TRUE(menu);
  // The indexes 0 and 1 in the table below rely on this size.
  ASSERT_EQ(menu->submenus.size(), 3u);
  struct Item {
    std::size_t submenu;
    const char* id;
    const char* text;
    const char* shortcut;
  };
  for (const Item& want : {Item{0, "print", "Print\u2026", "CmdOrCtrl+P"},
                           Item{0, "quit", "Quit Orvel", "CmdOrCtrl+Q"},
                           Item{1, "find", "Find\u2026", "CmdOrCtrl+F"}}) {
    SCOPED_TRACE(want.id);
    // Counted over all submenus, so an item that is missing or present twice fails just as one in
    // the wrong submenu does.
    int found = 0;
    for (const Submenu& submenu : menu->submenus) {
      for (const MenuItem& item : submenu.items) {
        if (item.standard || item.id != want.id) continue;
        ++found;
        // Compares addresses: the submenu holding the item must be the very element at the wanted
        // index, 0 for print and 1 for find.
        EXPECT_EQ(&submenu, &menu->submenus[want.submenu]);
        EXPECT_EQ(item.text, want.text);
        EXPECT_EQ(item.shortcut, want.shortcut);
      }
    }
    EXPECT_EQ(found, 1);
  }
  // Quit stays the last item of the application's submenu.
  EXPECT_EQ(menu->submenus[0].items.back().id, "quit");
}

}  // namespace
}  // namespace orvel
