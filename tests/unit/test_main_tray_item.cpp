#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/tray_item.h"

namespace orvel {
namespace {

TEST(TrayItem, MenuOffersShowThenQuitAndEachEntryHasItsAction) {
  const std::vector<TrayMenuEntry> entries = tray_menu_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].label, "Show Orvel");
  EXPECT_EQ(entries[1].label, "Quit Orvel");
  EXPECT_EQ(tray_action(entries[0].id), TrayAction::ShowWindow);
  EXPECT_EQ(tray_action(entries[1].id), TrayAction::Quit);
  for (const char* other : {"", "Quit", "quit ", "show-window", "Quit Orvel"}) {
    EXPECT_EQ(tray_action(other), TrayAction::None) << other;
  }
}

}  // namespace
}  // namespace orvel
