#pragma once

// The tray item as the desktop's tray protocol (StatusNotifierItem) describes it, and when to
// tell a tray host (the StatusNotifierWatcher) about it. The backend only carries these
// decisions over the session bus.

#include <optional>
#include <string>
#include <string_view>

#include "platform/toolkit/tray.h"

namespace orvel {

// "Active", or "NeedsAttention" while a badge with something to show is set.
std::string tray_status(const std::optional<TrayBadge>& badge);

struct TrayToolTip {
  std::string title;
  std::string description;

  bool operator==(const TrayToolTip&) const = default;
};

// The item's title, and under it the count ("3 unread") or, for a mark, "Unread".
TrayToolTip tray_tool_tip(std::string_view title, const std::optional<TrayBadge>& badge);

// Whether a method the host calls on the item brings the main window back: a primary or a
// middle click does; asking for a context menu (the host shows the exported menu itself) and
// scrolling do not.
bool tray_method_shows_window(std::string_view method);

// The well-known bus name the item owns, as tray hosts expect it: "org.kde.StatusNotifierItem-"
// followed by the process id and the item's number in the process.
std::string tray_item_bus_name(long process_id, int item_number);

// When to ask a tray host to show the item. Nothing is put on the bus until a host is there;
// then the item's objects are exported and its name is asked for once, and the item is
// registered with every host that appears while the name is ours.
class TrayRegistration {
 public:
  struct Steps {
    bool export_item = false;  // export the objects and ask for the name
    bool register_item = false;

    bool operator==(const Steps&) const = default;
  };

  Steps watcher_appeared();
  void watcher_vanished();
  Steps name_acquired();
  void name_lost();

 private:
  bool exported_ = false;
  bool name_owned_ = false;
  bool watcher_present_ = false;
};

}  // namespace orvel
