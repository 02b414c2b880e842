#pragma once

// The item a desktop's tray host shows for the running application, its menu and its badge.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace orvel {

// One entry of the tray item's menu.
struct TrayMenuEntry {
  std::string id;  // what `chosen` is told
  std::string label;
  // Makes the entry a check entry: asked whether it is checked whenever the host reads it.
  std::function<bool()> checked{};
};

// What the tray item shows beyond its icon and title: a count of unread items, or a mark
// without a number.
struct TrayBadge {
  std::optional<std::uint64_t> count;  // none: the mark
};

// The item a desktop's tray host shows for the running application.
struct TrayItemSpec {
  std::string id;         // the item's stable name, by which a host may remember it
  std::string title;      // its name for the user, also the title of its tool tip
  std::string icon_name;  // found in the icon theme (and in the folders given to it)
  std::vector<TrayMenuEntry> menu;
  std::function<void()> activated;                    // a primary click, on the main thread
  std::function<void(const std::string& id)> chosen;  // a menu entry, on the main thread
  // Told once, on the main thread, whether a tray host was on the session bus when the item
  // was offered (false too without a session bus). A host that comes or goes later is not told.
  std::function<void(bool host_present)> first_look{};
};

}  // namespace orvel
