#include "main/tray_item.h"

#include "config/embedded_config.h"
#include "main/app_menu.h"
#include "main/main_window.h"
#include "main/start_at_login.h"

namespace orvel {

std::vector<TrayMenuEntry> tray_menu_entries(std::function<bool()> start_at_login_checked) {
  return {TrayMenuEntry{"show", "Show Orvel"},
          TrayMenuEntry{kStartAtLoginId, kStartAtLoginLabel, std::move(start_at_login_checked)},
          TrayMenuEntry{"quit", "Quit Orvel"}};
}

TrayAction tray_action(std::string_view entry_id) {
  if (entry_id == "show") return TrayAction::ShowWindow;
  if (entry_id == kStartAtLoginId) return TrayAction::StartAtLogin;
  if (entry_id == "quit") return TrayAction::Quit;
  return TrayAction::None;
}

TrayItemSpec build_tray_item(const AppHandle& app, const EmbeddedConfig& config, bool background) {
  TrayItemSpec spec;
  spec.id = config.package_name;
  spec.title = config.product_name;
  spec.icon_name = config.identifier;
  spec.menu = tray_menu_entries([&config] { return start_at_login_enabled(config); });
  spec.activated = [app, &config] { show_main_window(app, config); };
  spec.chosen = [app, &config](const std::string& entry_id) {
    switch (tray_action(entry_id)) {
      case TrayAction::ShowWindow:
        show_main_window(app, config);
        break;
      case TrayAction::StartAtLogin:
        choose_start_at_login(app, config);
        break;
      case TrayAction::Quit:
        // Exactly the application menu's Quit, whatever state the window is in.
        handle_menu_event(app, MenuEvent{"quit"});
        break;
      case TrayAction::None:
        break;
    }
  };
  if (background) {
    // Without a tray host the hidden window would leave no trace of Orvel on the desktop; a
    // minimised one shows in its task list or dock. A host that comes later changes nothing.
    spec.first_look = [app](bool host_present) {
      if (host_present) return;
      if (std::optional<Window> window = app.get_window("main")) (void)window->show_minimized();
    };
  }
  return spec;
}

void offer_tray_item(const AppHandle& app, const EmbeddedConfig& config, bool background) {
  app.offer_tray_item(build_tray_item(app, config, background));
}

std::optional<TrayBadge> tray_badge(const AppBadge& badge) {
  switch (badge.kind) {
    case AppBadge::Kind::Count:
      return TrayBadge{badge.count};
    case AppBadge::Kind::Mark:
      // An engaged TrayBadge with an empty number is the plain mark; the outer nullopt below means
      // no badge.
      return TrayBadge{std::nullopt};
    case AppBadge::Kind::None:
      break;
  }
  return std::nullopt;
}

}  // namespace orvel
