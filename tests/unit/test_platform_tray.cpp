/*
 * Checks the tray menu model, the tray item's texts and the registration steps through plain calls
 * and return values, without a bus or a host. Menu tests build a small menu, send it the requests
 * a host would make by item id, and compare whole results, so property order and list order count
 * too. Most of them keep no state between calls; the check entry test does, because there each
 * answer depends on what earlier reads told the host. The registration test replays event
 * sequences against a fresh object per case and collects the steps returned.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/status_notifier.h"
#include "platform/desktop/tray_menu.h"

namespace orvel {
namespace {

using namespace std::string_literals;

// Ids follow position: the root is 0, "show" is 1 and "quit" is 2. The tests below rely on these
// numbers, with 3 as the first unknown id.
TrayMenu two_entry_menu() {
  return TrayMenu({TrayMenuEntry{"show", "Show Orvel"}, TrayMenuEntry{"quit", "Quit Orvel"}});
}

// The pairs are compared in order, here alphabetical by name, so a new property has to go in at
// its sorted place. The s suffix makes a std::string; a bare literal is a char pointer, which can
// also convert to bool.
TrayMenuProperties entry_properties(const std::string& label) {
  return {{"enabled", true}, {"label", label}, {"type", "standard"s}, {"visible", true}};
}

TEST(TrayMenu, LayoutFollowsParentDepthAndPropertyNames) {
  const TrayMenu menu = two_entry_menu();
  // The root carries this one property and none of an entry's, so a request for "label" leaves its
  // property list empty.
  const TrayMenuProperties root_properties{{"children-display", "submenu"s}};
  const TrayMenuNode show{1, entry_properties("Show Orvel"), {}};
  const TrayMenuNode quit{2, entry_properties("Quit Orvel"), {}};
  struct Case {
    std::int32_t parent;
    std::int32_t depth;
    // An empty list asks for every property; otherwise it is a filter, and names the item does not
    // have are dropped without an error.
    std::vector<std::string> names;
    TrayMenuNode expected;
  };
  // Depth counts levels below the parent: 0 gives the root alone, still marked as a submenu, and 1
  // already reaches both entries. The name filter acts on properties and never removes nodes:
  // {"label"} on the root yields a bare root with two labelled children.
  const Case cases[] = {
      {0, -1, {}, {0, root_properties, {show, quit}}},
      {0, -7, {}, {0, root_properties, {show, quit}}},  // any negative depth is all
      {0, 1, {}, {0, root_properties, {show, quit}}},
      {0, 0, {}, {0, root_properties, {}}},
      {2, -1, {}, quit},
      {0,
       -1,
       {"label"},
       {0, {}, {{1, {{"label", "Show Orvel"s}}, {}}, {2, {{"label", "Quit Orvel"s}}, {}}}}},
      {1,
       -1,
       {"label", "no-such-property", "visible"},
       {1, {{"label", "Show Orvel"s}, {"visible", true}}, {}}},
  };
  for (const Case& c : cases) {
    auto layout = menu.layout(c.parent, c.depth, c.names);
    ASSERT_TRUE(layout) << c.parent << " " << c.depth;
    EXPECT_EQ(*layout, c.expected) << c.parent << " " << c.depth;
  }
  // An unknown parent gives no layout at all, which a host can tell apart from an entry without
  // children.
  for (std::int32_t unknown : {3, -1, 100}) {
    EXPECT_FALSE(menu.layout(unknown, -1, {})) << unknown;
  }
}

TEST(TrayMenu, GroupPropertiesAndPropertyLeaveUnknownItemsOut) {
  const TrayMenu menu = two_entry_menu();
  // No ids means every item, root included, hence three results for two entries. The root stays in
  // the answer even though the filter leaves it nothing.
  auto all = menu.group_properties({}, {"label"});
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (std::pair<std::int32_t, TrayMenuProperties>{0, {}}));
  EXPECT_EQ(all[2], (std::pair<std::int32_t, TrayMenuProperties>{2, {{"label", "Quit Orvel"s}}}));
  // The answer keeps the order asked for, not menu order: 2, 9, 1 becomes 2, 1, with the unknown 9
  // left out.
  auto some = menu.group_properties({2, 9, 1}, {});
  ASSERT_EQ(some.size(), 2u);
  EXPECT_EQ(some[0].first, 2);
  EXPECT_EQ(some[1],
            (std::pair<std::int32_t, TrayMenuProperties>{1, entry_properties("Show Orvel")}));

  // The empty fallback turns a missing property into a failed comparison instead of an access to a
  // result without a value.
  EXPECT_EQ(menu.property(1, "label").value_or(TrayMenuValue{}), TrayMenuValue("Show Orvel"s));
  EXPECT_EQ(menu.property(2, "enabled").value_or(TrayMenuValue{}), TrayMenuValue(true));
  EXPECT_EQ(menu.property(0, "children-display").value_or(TrayMenuValue{}),
            TrayMenuValue("submenu"s));
  // A known item without the property and an unknown item both come back without a value.
  EXPECT_FALSE(menu.property(1, "icon-name"));
  EXPECT_FALSE(menu.property(3, "label"));
}

TEST(TrayMenu, OnlyAClickOnAnEntryChoosesIt) {
  const TrayMenu menu = two_entry_menu();
  struct Case {
    TrayMenuEvent event;
    // The result has two layers: the outer one fails for an unknown id, the inner one is empty
    // when a known item got an event that chooses nothing.
    std::optional<std::string> chosen;
  };
  const Case cases[] = {
      {{1, "clicked"}, "show"},       {{2, "clicked"}, "quit"},
      {{2, "hovered"}, std::nullopt}, {{2, "opened"}, std::nullopt},
      {{2, "Clicked"}, std::nullopt}, {{0, "clicked"}, std::nullopt},  // the root is not an entry
      {{0, "opened"}, std::nullopt},
  };
  for (const Case& c : cases) {
    auto chosen = menu.event(c.event);
    ASSERT_TRUE(chosen) << c.event.id << " " << c.event.event_id;
    EXPECT_EQ(*chosen, c.chosen) << c.event.id << " " << c.event.event_id;
  }
  EXPECT_FALSE(menu.event({3, "clicked"}));
  EXPECT_FALSE(menu.event({-1, "clicked"}));

  // Traced in order: the hover on 1 chooses nothing, 7 goes to the unknown ids, then 2 and 1 are
  // clicked, giving "quit" before "show". The earlier hover does not use up the later click on 1.
  EXPECT_EQ(menu.event_group({{1, "hovered"}, {7, "clicked"}, {2, "clicked"}, {1, "clicked"}}),
            (TrayMenuEventOutcome{{"quit", "show"}, {7}}));
  EXPECT_EQ(menu.event_group({}), TrayMenuEventOutcome{});
}

// Repeated and unknown ids in the group calls: each item is served once, unknown ids are
// named once, and nothing else changes.
TEST(TrayMenu, GroupCallsServeEachItemOnce) {
  TrayMenu menu = two_entry_menu();
  struct PropertiesCase {
    const char* name;
    std::vector<std::int32_t> ids;
    std::vector<std::int32_t> served;
  };
  // The first occurrence decides the place: 2, 2, 1, 2, 1 is served as 2, 1. Negative ids and the
  // largest 32-bit id count as unknown like any other.
  const PropertiesCase properties_cases[] = {
      {"each once", {1, 2}, {1, 2}},
      {"repeated", {2, 2, 1, 2, 1}, {2, 1}},
      {"unknown", {7, -3, 1, 2147483647}, {1}},
      {"only unknown", {3, 3, 3}, {}},
      {"repeated root", {0, 0}, {0}},
  };
  for (const auto& c : properties_cases) {
    std::vector<std::int32_t> served;
    for (const auto& [id, properties] : menu.group_properties(c.ids, {"label"})) {
      served.push_back(id);
    }
    EXPECT_EQ(served, c.served) << c.name;
  }

  struct EventCase {
    const char* name;
    std::vector<TrayMenuEvent> events;
    TrayMenuEventOutcome outcome;
  };
  // An unknown id is listed whatever its event was, in the order first seen, so the four events on
  // 9 and 8 give {9, 8}.
  const EventCase event_cases[] = {
      {"a click repeated", {{2, "clicked"}, {2, "clicked"}, {2, "clicked"}}, {{"quit"}, {}}},
      {"unknown ids repeated",
       {{9, "clicked"}, {9, "hovered"}, {8, "clicked"}, {9, "clicked"}},
       {{}, {9, 8}}},
      {"hover then click", {{1, "hovered"}, {1, "clicked"}}, {{"show"}, {}}},
      {"two entries", {{1, "clicked"}, {2, "clicked"}, {1, "clicked"}}, {{"show", "quit"}, {}}},
  };
  for (const auto& c : event_cases) {
    EXPECT_EQ(menu.event_group(c.events), c.outcome) << c.name;
  }

  struct ShowCase {
    const char* name;
    std::vector<std::int32_t> ids;
    TrayMenuUpdates updates;
  };
  // The second list names the unknown ids: 5, 1, 5, -1, 5 gives {5, -1}.
  const ShowCase show_cases[] = {
      {"known", {0, 1, 2}, {{}, {}}},
      {"unknown repeated", {5, 1, 5, -1, 5}, {{}, {5, -1}}},
      {"none", {}, {{}, {}}},
  };
  for (const auto& c : show_cases) {
    EXPECT_EQ(menu.about_to_show_group(c.ids), c.updates) << c.name;
  }
}

TEST(TrayMenu, ArraysLongerThanTheBoundAreRefused) {
  // The bound is far above what the menu has: a root, its entries and their properties.
  static_assert(kMaxTrayMenuArrayLength >= 10 * 5);
  struct Case {
    std::size_t length;
    bool accepted;
  };
  // The bound itself is still accepted and one more is refused. The check takes just a length, so
  // the large case needs no array of that size.
  const Case cases[] = {
      {0, true},
      {1, true},
      {kMaxTrayMenuArrayLength, true},
      {kMaxTrayMenuArrayLength + 1, false},
      {200000, false},
  };
  for (const Case& c : cases) {
    const Result<void> checked = check_tray_menu_array("ids", c.length);
    EXPECT_EQ(static_cast<bool>(checked), c.accepted) << c.length;
    if (!checked) {
      EXPECT_EQ(checked.error().message,
                "too many ids: " + std::to_string(c.length) + ", at most " +
                    std::to_string(kMaxTrayMenuArrayLength) + " in one call");
    }
  }
}

TEST(TrayMenu, WithoutCheckEntriesNothingEverNeedsAnUpdateBeforeShowing) {
  TrayMenu menu = two_entry_menu();
  for (std::int32_t id : {0, 1, 2}) {
    // Two answers again: whether the id is known, then whether the host must read the menu again.
    // For id 3 below it is the first that is false.
    auto update = menu.about_to_show(id);
    ASSERT_TRUE(update) << id;
    EXPECT_FALSE(*update) << id;
  }
  EXPECT_FALSE(menu.about_to_show(3));
  EXPECT_EQ(menu.revision(), 1u);
}

TEST(TrayMenu, ACheckEntryIsReadEachTimeAndAChangeAsksForAnUpdate) {
  // The entry's callback refers to both variables, so they are declared before the menu and
  // outlive it.
  bool state = false;
  int reads = 0;
  TrayMenu menu({TrayMenuEntry{"show", "Show Orvel"},
                 TrayMenuEntry{"start-at-login", "Start at Login",
                               [&] {
                                 ++reads;
                                 return state;
                               }},
                 TrayMenuEntry{"quit", "Quit Orvel"}});
  const TrayMenuProperties unchecked{{"enabled", true},
                                     {"label", "Start at Login"s},
                                     {"toggle-state", std::int32_t{0}},
                                     {"toggle-type", "checkmark"s},
                                     {"type", "standard"s},
                                     {"visible", true}};
  TrayMenuProperties checked = unchecked;
  // Index 2 is "toggle-state" in the sorted list above; a property sorted before it would shift
  // this index.
  checked[2].second = std::int32_t{1};

  // Nothing told yet: nothing for the host to read again.
  ASSERT_TRUE(menu.about_to_show(0));
  EXPECT_FALSE(*menu.about_to_show(0));
  auto layout = menu.layout(0, -1, {});
  ASSERT_TRUE(layout);
  ASSERT_EQ(layout->children.size(), 3u);
  EXPECT_EQ(layout->children[1], (TrayMenuNode{2, unchecked, {}}));
  EXPECT_EQ(layout->children[0].properties, entry_properties("Show Orvel"));
  // Exactly one read: the two about_to_show calls before the layout did not ask, as no state had
  // been told that could differ, and the layout asked once.
  EXPECT_EQ(reads, 1);
  // Only a read that names the state reads it.
  EXPECT_TRUE(menu.layout(0, -1, {"label"}));
  EXPECT_EQ(reads, 1);

  // Unchanged: no update, and every read asks afresh.
  EXPECT_FALSE(*menu.about_to_show(0));
  EXPECT_EQ(menu.revision(), 1u);
  state = true;
  // Reading a single property also counts as telling the host, as does the group call after it.
  // The last told state is now 1, so the next about_to_show finds no difference.
  EXPECT_EQ(menu.property(2, "toggle-state").value_or(TrayMenuValue{}),
            TrayMenuValue(std::int32_t{1}));
  EXPECT_EQ(menu.group_properties({2}, {})[0].second, checked);
  // The host was told: nothing to read again.
  EXPECT_FALSE(*menu.about_to_show(0));

  // Changed behind the host's back (by hand, or from the other menu): the host reads again,
  // under a new revision, until it has been told.
  state = false;
  // The host was last told 1 and the state is now 0. Asking does not count as telling, so the
  // second call, on the entry itself, says yes again and raises the revision from 2 to 3. The
  // layout then tells 0, and both answer and revision settle.
  EXPECT_TRUE(*menu.about_to_show(0));
  EXPECT_EQ(menu.revision(), 2u);
  EXPECT_TRUE(*menu.about_to_show(2));
  EXPECT_EQ(menu.revision(), 3u);
  EXPECT_EQ(menu.layout(0, -1, {})->children[1].properties, unchecked);
  EXPECT_FALSE(*menu.about_to_show(0));
  EXPECT_EQ(menu.revision(), 3u);
  EXPECT_FALSE(menu.about_to_show(4));

  // A click on a check entry chooses it like any other.
  EXPECT_EQ(menu.event({2, "clicked"}).value_or(std::nullopt), "start-at-login");
}

TEST(StatusNotifier, TheBadgeSetsStatusAndToolTip) {
  struct Case {
    std::optional<TrayBadge> badge;
    std::string status;
    std::string description;
  };
  // No badge and a badge without a number differ: the first leaves the item "Active", the second
  // asks for attention with the plain text "Unread". Large counts are written out in full.
  const Case cases[] = {
      {std::nullopt, "Active", ""},
      {TrayBadge{3}, "NeedsAttention", "3 unread"},
      {TrayBadge{1}, "NeedsAttention", "1 unread"},
      {TrayBadge{9007199254740991ULL}, "NeedsAttention", "9007199254740991 unread"},
      {TrayBadge{0}, "Active", ""},  // a count of none shows nothing
      {TrayBadge{std::nullopt}, "NeedsAttention", "Unread"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tray_status(c.badge), c.status) << c.description;
    EXPECT_EQ(tray_tool_tip("Orvel", c.badge), (TrayToolTip{"Orvel", c.description}));
  }
}

TEST(StatusNotifier, ClicksShowTheWindowOtherMethodsDoNot) {
  EXPECT_TRUE(tray_method_shows_window("Activate"));
  EXPECT_TRUE(tray_method_shows_window("SecondaryActivate"));
  // Method names are matched exactly, so the lower-case "activate" does not show the window.
  for (const char* method : {"ContextMenu", "Scroll", "activate", ""}) {
    EXPECT_FALSE(tray_method_shows_window(method)) << method;
  }
  EXPECT_EQ(tray_item_bus_name(4242, 1), "org.kde.StatusNotifierItem-4242-1");
}

TEST(TrayRegistration, ExportsOnceAndRegistersWithEveryHostWhileTheNameIsOurs) {
  using Steps = TrayRegistration::Steps;
  enum Event { Appeared, Vanished, Acquired, Lost };
  struct Case {
    std::vector<Event> events;
    // Vanished and Lost return nothing, so five events with one of each give three steps.
    std::vector<Steps> steps;  // one per Appeared or Acquired, in order
  };
  const Steps none{false, false};
  const Steps export_only{true, false};
  const Steps do_register{false, true};
  // Registering needs a host and the name at the same time, and whichever comes second triggers
  // it. After Lost, a new Acquired registers at once because the host is still there; after
  // Vanished, the next Appeared does so if the name is still held.
  const Case cases[] = {
      // The usual start: a host is there, the name comes, the item is registered.
      {{Appeared, Acquired}, {export_only, do_register}},
      // A shell restarted: its new watcher gets the item again, nothing is exported again.
      {{Appeared, Acquired, Vanished, Appeared}, {export_only, do_register, do_register}},
      // The watcher went before the name came: nobody to register with.
      {{Appeared, Vanished, Acquired}, {export_only, none}},
      {{Appeared, Vanished, Acquired, Appeared}, {export_only, none, do_register}},
      // Without the name the item cannot be registered.
      {{Appeared, Acquired, Lost, Vanished, Appeared}, {export_only, do_register, none}},
      {{Appeared, Acquired, Lost, Acquired}, {export_only, do_register, do_register}},
  };
  for (const Case& c : cases) {
    // A new object for each case, since the export happens once in an object's life and would be
    // missing from the next case's first step.
    TrayRegistration registration;
    std::vector<Steps> steps;
    for (Event event : c.events) {
      switch (event) {
        case Appeared:
          steps.push_back(registration.watcher_appeared());
          break;
        case Vanished:
          registration.watcher_vanished();
          break;
        case Acquired:
          steps.push_back(registration.name_acquired());
          break;
        case Lost:
          registration.name_lost();
          break;
      }
    }
    EXPECT_EQ(steps, c.steps) << c.events.size();
  }
}

}  // namespace
}  // namespace orvel
