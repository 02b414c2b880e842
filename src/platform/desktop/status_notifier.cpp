/*
 * Turns a badge into the status and tooltip a tray host reads, and decides when the item is
 * exported and registered. Export is asked for once, when the first watcher appears. Registration
 * needs both a present watcher and an owned name, so whichever of watcher_appeared() and
 * name_acquired() comes second asks for it.
 */
#include "platform/desktop/status_notifier.h"

namespace orvel {
namespace {

// A badge of count 0 shows nothing, as no badge does.
bool shows_something(const std::optional<TrayBadge>& badge) {
  // A badge without a count is a mark and does show; a negative count, like 0, does not.
  return badge && (!badge->count || *badge->count > 0);
}

}  // namespace

std::string tray_status(const std::optional<TrayBadge>& badge) {
  return shows_something(badge) ? "NeedsAttention" : "Active";
}

TrayToolTip tray_tool_tip(std::string_view title, const std::optional<TrayBadge>& badge) {
  TrayToolTip tip{std::string(title), {}};
  if (shows_something(badge)) {
    tip.description = badge->count ? std::to_string(*badge->count) + " unread" : "Unread";
  }
  return tip;
}

bool tray_method_shows_window(std::string_view method) {
  return method == "Activate" || method == "SecondaryActivate";
}

std::string tray_item_bus_name(long process_id, int item_number) {
  return "org.kde.StatusNotifierItem-" + std::to_string(process_id) + "-" +
         std::to_string(item_number);
}

TrayRegistration::Steps TrayRegistration::watcher_appeared() {
  watcher_present_ = true;
  Steps steps;
  if (!exported_) {
    exported_ = true;
    steps.export_item = true;
  }
  // Normally false the first time, as the name is only asked for with the export.
  steps.register_item = name_owned_;
  return steps;
}

void TrayRegistration::watcher_vanished() { watcher_present_ = false; }

TrayRegistration::Steps TrayRegistration::name_acquired() {
  name_owned_ = true;
  return Steps{.export_item = false, .register_item = watcher_present_};
}

void TrayRegistration::name_lost() { name_owned_ = false; }

}  // namespace orvel
