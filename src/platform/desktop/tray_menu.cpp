/*
 * Answers a tray host's reads of the menu, turns its events into the ids of chosen entries, and
 * tells it when to read again. Layout, group and single-property reads all go through
 * properties_of, which notes in told_ each check state it hands out. about_to_show compares those
 * notes with the present states and raises the revision on a difference. Ids come from the host,
 * so the public methods test them with has_item before one is used as an index.
 */
#include "platform/desktop/tray_menu.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>

namespace orvel {

namespace {

// Adds `value` unless it is there already; the arrays are bounded, so a scan is cheap.
template <class T>
bool add_once(std::vector<T>& values, const T& value) {
  if (std::find(values.begin(), values.end(), value) != values.end()) return false;
  values.push_back(value);
  return true;
}

}  // namespace

// The limit itself still passes: 256 elements are served, 257 are refused.
Result<void> check_tray_menu_array(std::string_view argument, std::size_t length) {
  if (length <= kMaxTrayMenuArrayLength) return {};
  return fail("too many " + std::string(argument) + ": " + std::to_string(length) + ", at most " +
              std::to_string(kMaxTrayMenuArrayLength) + " in one call");
}

TrayMenu::TrayMenu(std::vector<TrayMenuEntry> entries) : entries_(std::move(entries)) {}

// Id 0 is the root, so the upper bound is inclusive: with three entries, ids 0 to 3 exist.
bool TrayMenu::has_item(std::int32_t id) const {
  return id >= 0 && static_cast<std::size_t>(id) <= entries_.size();
}

// The id must have passed has_item, since it is used as an index unchecked. The list is built in
// ascending name order and then filtered, so the answer keeps that order whatever the order of
// `names`; unknown or repeated names change nothing.
TrayMenuProperties TrayMenu::properties_of(std::int32_t id,
                                           const std::vector<std::string>& names) const {
  TrayMenuProperties all;
  if (id == 0) {
    // The root only says that its children form a submenu.
    all.emplace_back("children-display", std::string("submenu"));
  } else {
    const TrayMenuEntry& entry = entries_[static_cast<std::size_t>(id) - 1];
    // Stated although they are the protocol's defaults: some hosts do not assume them.
    all.emplace_back("enabled", true);
    all.emplace_back("label", entry.label);
    if (entry.checked) {
      // A placeholder that holds the sorted position; the loop below puts in the real state.
      all.emplace_back("toggle-state", std::int32_t{0});
      all.emplace_back("toggle-type", std::string("checkmark"));
    }
    all.emplace_back("type", std::string("standard"));
    all.emplace_back("visible", true);
  }
  auto wanted = [&names](const std::string& name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
  };
  TrayMenuProperties named;
  for (auto& property : all) {
    if (!wanted(property.first)) continue;
    if (property.first == "toggle-state") {
      // Read only when asked for: the state lives outside the program.
      const bool checked = entries_[static_cast<std::size_t>(id) - 1].checked();
      // Noted even though the method is const: about_to_show later measures change against this
      // value.
      told_[id] = checked;
      property.second = std::int32_t{checked ? 1 : 0};
    }
    named.push_back(std::move(property));
  }
  return named;
}

TrayMenuNode TrayMenu::node(std::int32_t id, std::int32_t depth,
                            const std::vector<std::string>& names) const {
  TrayMenuNode result{id, properties_of(id, names), {}};
  // Only the root has children, so the recursion ends after one level even for depth -1, which
  // reaches the entries as -2.
  if (id == 0 && depth != 0) {
    for (std::size_t i = 1; i <= entries_.size(); ++i) {
      result.children.push_back(node(static_cast<std::int32_t>(i), depth - 1, names));
    }
  }
  return result;
}

Result<TrayMenuNode> TrayMenu::layout(std::int32_t parent, std::int32_t depth,
                                      const std::vector<std::string>& names) const {
  if (!has_item(parent)) return fail("no menu item " + std::to_string(parent));
  // Any negative depth means the whole tree, as -1 does.
  return node(parent, depth < 0 ? -1 : depth, names);
}

std::vector<std::pair<std::int32_t, TrayMenuProperties>> TrayMenu::group_properties(
    const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) const {
  std::vector<std::pair<std::int32_t, TrayMenuProperties>> result;
  if (ids.empty()) {
    for (std::size_t id = 0; id <= entries_.size(); ++id) {
      result.emplace_back(static_cast<std::int32_t>(id),
                          properties_of(static_cast<std::int32_t>(id), names));
    }
    return result;
  }
  // Keeps the order of first mention: ids 2, 9, 2, 1 in a menu of three entries give items 2 and
  // 1.
  std::vector<std::int32_t> served;
  for (std::int32_t id : ids) {
    if (has_item(id) && add_once(served, id)) result.emplace_back(id, properties_of(id, names));
  }
  return result;
}

Result<TrayMenuValue> TrayMenu::property(std::int32_t id, std::string_view name) const {
  if (!has_item(id)) return fail("no menu item " + std::to_string(id));
  for (auto& [key, value] : properties_of(id, {})) {
    if (key == name) return value;
  }
  return fail("menu item " + std::to_string(id) + " has no property " + std::string(name));
}

Result<std::optional<std::string>> TrayMenu::event(const TrayMenuEvent& event) const {
  if (!has_item(event.id)) return fail("no menu item " + std::to_string(event.id));
  // An empty optional is a success without a choice, which event_group tells apart from the error
  // for an unknown id.
  if (event.id == 0 || event.event_id != "clicked") return std::optional<std::string>{};
  return std::optional<std::string>{entries_[static_cast<std::size_t>(event.id) - 1].id};
}

TrayMenuEventOutcome TrayMenu::event_group(const std::vector<TrayMenuEvent>& events) const {
  TrayMenuEventOutcome outcome;
  // The views point into `events`, which outlives this list.
  std::vector<std::pair<std::int32_t, std::string_view>> seen;
  for (const TrayMenuEvent& one : events) {
    if (!add_once(seen, std::pair<std::int32_t, std::string_view>(one.id, one.event_id))) {
      continue;
    }
    auto chosen = event(one);
    if (!chosen) {
      add_once(outcome.unknown_ids, one.id);
    } else if (*chosen) {
      outcome.chosen.push_back(**chosen);
    }
  }
  return outcome;
}

Result<bool> TrayMenu::about_to_show(std::int32_t id) {
  if (!has_item(id)) return fail("no menu item " + std::to_string(id));
  bool changed = false;
  // Every state told so far is compared, whichever item is about to show; an entry whose state no
  // host has read has no note and cannot count as changed.
  for (const auto& [item, told] : told_) {
    if (entries_[static_cast<std::size_t>(item) - 1].checked() != told) changed = true;
  }
  // told_ stays as it is until the host reads the state again. If false was told and the state is
  // now true, the revision goes from 1 to 2, and a second call before that read raises it to 3.
  if (changed) ++revision_;
  return changed;
}

TrayMenuUpdates TrayMenu::about_to_show_group(const std::vector<std::int32_t>& ids) {
  TrayMenuUpdates outcome;
  for (std::int32_t id : ids) {
    auto update = about_to_show(id);
    if (!update) {
      add_once(outcome.unknown_ids, id);
    } else if (*update) {
      add_once(outcome.updates_needed, id);
    }
  }
  return outcome;
}

}  // namespace orvel
