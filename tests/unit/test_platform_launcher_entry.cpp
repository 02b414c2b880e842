#include "platform/desktop/launcher_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel {
namespace {

using Props = LauncherEntryProperties;

TEST(LauncherEntry, NamesTheDesktopEntryAndAPathBelowTheApplications) {
  EXPECT_EQ(launcher_entry_app_uri("org.ostrelia.orvel"),
            "application://org.ostrelia.orvel.desktop");
  EXPECT_EQ(launcher_entry_object_path("org.ostrelia.orvel"), "/org/ostrelia/orvel/LauncherEntry");
  // A "-" is not allowed in an object path; the application's own path writes it as "_".
  EXPECT_EQ(launcher_entry_object_path("org.example.my-app"), "/org/example/my_app/LauncherEntry");
}

struct PropertiesCase {
  const char* what;
  AppBadge badge;
  Props properties;
};

void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.what; }

class BadgeProperties : public testing::TestWithParam<PropertiesCase> {};

TEST_P(BadgeProperties, AllThreeKeys) {
  EXPECT_EQ(launcher_entry_properties(GetParam().badge), GetParam().properties);
}

INSTANTIATE_TEST_SUITE_P(
    Table, BadgeProperties,
    testing::Values(
        PropertiesCase{"none", AppBadge::none(), {0, false, false}},
        PropertiesCase{"count", AppBadge::counting(3), {3, true, false}},
        PropertiesCase{
            "largest count", AppBadge::counting(kMaxBadgeCount), {9007199254740991LL, true, false}},
        // The mark has no number: the count stays hidden and the entry asks for attention.
        PropertiesCase{"mark", AppBadge::mark(), {0, false, true}},
        // A count of 0 is no badge.
        PropertiesCase{"count of zero", AppBadge::counting(0), {0, false, false}}));

// A page's calls in order, and what each one announces to the desktop (none: nothing).
struct Step {
  AppBadge badge;
  std::optional<Props> announced;
};

TEST(LauncherEntryState, AnnouncesEveryChangeAndNothingElse) {
  const std::vector<Step> steps = {
      // Nothing shown at start: clearing it again says nothing.
      {AppBadge::none(), std::nullopt},
      {AppBadge::counting(3), Props{3, true, false}},
      {AppBadge::counting(3), std::nullopt},
      {AppBadge::counting(4), Props{4, true, false}},
      {AppBadge::counting(0), Props{0, false, false}},
      {AppBadge::mark(), Props{0, false, true}},
      {AppBadge::mark(), std::nullopt},
      {AppBadge::counting(1), Props{1, true, false}},
      {AppBadge::mark(), Props{0, false, true}},
      {AppBadge::none(), Props{0, false, false}},
      {AppBadge::none(), std::nullopt},
  };
  LauncherEntryState state;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(state.show(steps[i].badge), steps[i].announced) << "step " << i;
    EXPECT_EQ(state.shown(), steps[i].badge) << "step " << i;
  }
}

TEST(LauncherEntryState, ClearsAtExitOnlyWhatIsShown) {
  for (const AppBadge& badge : {AppBadge::counting(12), AppBadge::mark()}) {
    LauncherEntryState state;
    ASSERT_TRUE(state.show(badge).has_value());
    EXPECT_EQ(state.clear_at_exit(), (Props{0, false, false}));
    EXPECT_EQ(state.shown(), AppBadge::none());
    EXPECT_EQ(state.clear_at_exit(), std::nullopt);
  }
  // A process that never showed a badge (a second launch handing over) clears nothing.
  LauncherEntryState untouched;
  EXPECT_EQ(untouched.clear_at_exit(), std::nullopt);
}

}  // namespace
}  // namespace orvel
