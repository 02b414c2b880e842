/*
 * Checks the tray menu and badge rules as plain data, without a desktop or a real tray. Menu
 * entries carry ids that are turned back into actions, and an application badge is turned into
 * what the tray shows.
 */
#include <optional>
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
  // Ids match exactly: case, a trailing space or the visible label in place of the id gives no
  // action.
  for (const char* other : {"", "Quit", "quit ", "show-window", "Quit Orvel"}) {
    EXPECT_EQ(tray_action(other), TrayAction::None) << other;
  }
}

TEST(TrayItem, ShowsTheBadgeAsItsCountAMarkOrNothing) {
  struct Case {
    AppBadge badge;
    std::optional<TrayBadge> shown;
  };
  // An outer empty value means no badge at all, while a badge with an empty count is the plain
  // mark. A count of 0 shows nothing.
  const Case cases[] = {
      {AppBadge::counting(3), TrayBadge{3}},
      {AppBadge::counting(kMaxBadgeCount), TrayBadge{kMaxBadgeCount}},
      {AppBadge::mark(), TrayBadge{std::nullopt}},
      {AppBadge::counting(0), std::nullopt},
      {AppBadge::none(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TrayBadge> shown = tray_badge(c.badge);
    ASSERT_EQ(shown.has_value(), c.shown.has_value());
    if (shown) {
      EXPECT_EQ(shown->count, c.shown->count);
    }
  }
}

}  // namespace
}  // namespace orvel
