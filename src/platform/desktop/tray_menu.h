#pragma once

// The tray item's menu as a tray host reads it over the desktop's menu protocol
// (com.canonical.dbusmenu): a root item, id 0, whose children are the entries as items 1 to n
// in their order. The backend only turns these values into bus messages and back.
//
// A check entry's state is read afresh whenever a host reads the entry, and a host about to
// show the menu is told to read it again when the state changed since it was last told.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/toolkit/tray.h"
#include "support/error.h"

namespace orvel {

using TrayMenuValue = std::variant<bool, std::int32_t, std::string>;
// An item's properties, by name in ascending order.
using TrayMenuProperties = std::vector<std::pair<std::string, TrayMenuValue>>;

struct TrayMenuNode {
  std::int32_t id = 0;
  TrayMenuProperties properties;
  std::vector<TrayMenuNode> children;

  bool operator==(const TrayMenuNode&) const = default;
};

// One event a host reports on an item.
struct TrayMenuEvent {
  std::int32_t id = 0;
  std::string event_id;  // "clicked", "hovered", "opened", "closed"
};

// The most ids, events or property names one call may carry. The menu is a root and a
// handful of entries with five properties each, so a host that asks for everything at once
// names a few dozen at most; 256 leaves room for hosts that repeat themselves, while a longer
// array can only be meant to keep the main thread busy or to make the answer too large for
// the bus.
inline constexpr std::size_t kMaxTrayMenuArrayLength = 256;

// Whether an array argument of `length` elements may be served; the error names `argument`.
Result<void> check_tray_menu_array(std::string_view argument, std::size_t length);

// What a group of events comes to: the entries chosen, in order, and the ids no item has,
// each once.
struct TrayMenuEventOutcome {
  std::vector<std::string> chosen;
  std::vector<std::int32_t> unknown_ids;

  bool operator==(const TrayMenuEventOutcome&) const = default;
};

// What a group of items about to be shown comes to.
struct TrayMenuUpdates {
  std::vector<std::int32_t> updates_needed;
  std::vector<std::int32_t> unknown_ids;

  bool operator==(const TrayMenuUpdates&) const = default;
};

class TrayMenu {
 public:
  explicit TrayMenu(std::vector<TrayMenuEntry> entries);

  // The layout's revision: 1, raised each time about_to_show finds a check entry changed.
  std::uint32_t revision() const { return revision_; }

  // The item `parent` with its descendants down to `depth` levels (-1: all of them, 0: none),
  // each with only the properties named (all of them when none is named). An unknown parent
  // is an error.
  Result<TrayMenuNode> layout(std::int32_t parent, std::int32_t depth,
                              const std::vector<std::string>& names) const;
  // The properties named (all when none is) of the items asked for (every item when none
  // is), each item once; ids no item has are left out.
  std::vector<std::pair<std::int32_t, TrayMenuProperties>> group_properties(
      const std::vector<std::int32_t>& ids, const std::vector<std::string>& names) const;
  // One property of one item; an error for an unknown item or a property it does not have.
  Result<TrayMenuValue> property(std::int32_t id, std::string_view name) const;

  // The entry an event chooses: a click on an entry; nothing for any other event or for a
  // click on the root. An unknown id is an error.
  Result<std::optional<std::string>> event(const TrayMenuEvent& event) const;
  // A group of events; an event repeated in the group (same item, same kind) counts once.
  TrayMenuEventOutcome event_group(const std::vector<TrayMenuEvent>& events) const;

  // Whether the host must read the layout again before showing the item's submenu: only when
  // a check entry's state differs from the one the host was last told (the user changed it
  // elsewhere, or by hand). An unknown id is an error.
  Result<bool> about_to_show(std::int32_t id);
  // The same for a group of items: those that need an update and those no item has, each
  // once.
  TrayMenuUpdates about_to_show_group(const std::vector<std::int32_t>& ids);

 private:
  bool has_item(std::int32_t id) const;
  TrayMenuProperties properties_of(std::int32_t id, const std::vector<std::string>& names) const;
  TrayMenuNode node(std::int32_t id, std::int32_t depth,
                    const std::vector<std::string>& names) const;

  std::vector<TrayMenuEntry> entries_;
  std::uint32_t revision_ = 1;
  // The state last handed to a host, by item id, for the check entries.
  mutable std::map<std::int32_t, bool> told_;
};

}  // namespace orvel
