/*
 * Checks the tray item's logic without showing a tray: the menu entries, the way from an entry's
 * id to its action, and the translation of an application badge into what the tray shows.
 */
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/tray_item.h"

namespace orvel {
namespace {

TEST(TrayItem, MenuOffersShowStartAtLoginThenQuitAndEachEntryHasItsAction) {
  bool on = true;
  const std::vector<TrayMenuEntry> entries = tray_menu_entries([&on] { return on; });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].label, "Show Orvel");
  EXPECT_EQ(entries[1].label, "Start at Login");
  EXPECT_EQ(entries[2].label, "Quit Orvel");
  EXPECT_EQ(tray_action(entries[0].id), TrayAction::ShowWindow);
  EXPECT_EQ(tray_action(entries[1].id), TrayAction::StartAtLogin);
  EXPECT_EQ(tray_action(entries[2].id), TrayAction::Quit);
  // Only the switch is a check entry, and it reads the state it was given.
  EXPECT_FALSE(entries[0].checked);
  EXPECT_FALSE(entries[2].checked);
  ASSERT_TRUE(entries[1].checked);
  EXPECT_TRUE(entries[1].checked());
  on = false;
  EXPECT_FALSE(entries[1].checked());
  // Ids must match exactly: other case, a trailing space or the visible label gives None.
  for (const char* other : {"", "Quit", "quit ", "show-window", "Quit Orvel", "Start at Login"}) {
    EXPECT_EQ(tray_action(other), TrayAction::None) << other;
  }
}

TEST(TrayItem, ShowsTheBadgeAsItsCountAMarkOrNothing) {
  struct Case {
    AppBadge badge;
    std::optional<TrayBadge> shown;
  };
  // Two levels of empty: TrayBadge{std::nullopt} is a badge without a number, while a bare
  // std::nullopt is no badge at all. A count of 0 gives the latter.
  const Case cases[] = {
      {AppBadge::counting(3), TrayBadge{3}},
      {AppBadge::counting(kMaxBadgeCount), TrayBadge{kMaxBadgeCount}},
      {AppBadge::mark(), TrayBadge{std::nullopt}},
      {AppBadge::counting(0), std::nullopt},
      {AppBadge::none(), std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<TrayBadge> shown = tray_badge(c.badge);
    // Must stop on a mismatch, since c.shown is dereferenced below whenever shown has a value.
    ASSERT_EQ(shown.has_value(), c.shown.has_value());
    if (shown) {
      EXPECT_EQ(shown->count, c.shown->count);
    }
  }
}

}  // namespace
}  // namespace orvel
