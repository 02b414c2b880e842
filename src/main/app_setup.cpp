#include "main/app_setup.h"

#include <memory>
#include <mutex>

#include "config/embedded_config.h"
#include "config/page_scripts.h"
#include "main/app_menu.h"
#include "main/command_line.h"
#include "main/main_window.h"
#include "main/start_at_login.h"
#include "main/tray_item.h"
#include "page/app_badge_bridge.h"
#include "page/notification_bridge.h"
#include "page/page_permissions.h"
#include "platform/desktop/single_instance.h"
#include "platform/toolkit/app_badge.h"
#include "platform/toolkit/menu.h"
#include "update/update_task.h"

namespace orvel {

Result<void> setup_app(const AppHandle& app, const EmbeddedConfig& config, bool background) {
  auto menu = build_app_menu(app, [&config] { return start_at_login_enabled(config); });
  if (!menu) {
    return std::unexpected(menu.error());
  }
  if (auto installed = app.set_menu(*menu); !installed) {
    return installed;
  }
  app.on_menu_event([&config](const AppHandle& handle, const MenuEvent& event) {
    if (event.id == kStartAtLoginId) {
      choose_start_at_login(handle, config);
      return;
    }
    handle_menu_event(handle, event);
  });
  if (auto window = build_main_window(app, config, background); !window) {
    return std::unexpected(window.error());
  }
  // The task only sleeps at first; even setting it up waits until the page is on its way.
  app.after_first_commit([app, &config] { start_update_task(app, config); });
  // The tray item shows the badge too; it keeps what it is told until it is registered.
  app.on_app_badge_changed([app](const AppBadge& badge) { app.set_tray_badge(tray_badge(badge)); });
  // Registered only when a tray host is there, once the page is on its way.
  // It also decides where a background start shows its window.
  app.after_first_commit([app, &config, background] { offer_tray_item(app, config, background); });
  return {};
}

void handle_run_event(const AppHandle& app, const EmbeddedConfig& config, const RunEvent& event) {
  if (event.kind == RunEventKind::Reopen) {
    show_main_window(app, config, event.activation_token);
  }
  // Everything else, an exit request included, goes ahead untouched.
}

void handle_second_instance(const AppHandle& app, const EmbeddedConfig& config,
                            const std::vector<std::string>& args, const std::string&,
                            const std::string& activation_token) {
  // A launch asking to quit (the desktop entry's Quit Orvel) quits exactly as the menu does,
  // and the window stays as it is: a hidden one is never shown for it.
  if (asks_to_quit(args)) {
    app.run_on_main([app] { handle_menu_event(app, MenuEvent{"quit"}); });
    return;
  }
  // A background start (the session starting Orvel again, say) finds Orvel running: that is
  // all it asked for, and the window stays as it is.
  if (asks_for_background(args)) return;
  // Any other launch only brings the window back; what it was started with is not used.
  show_main_window(app, config, activation_token);
}

std::vector<Service> platform_services(SingleInstance::Claim claim, const EmbeddedConfig& config) {
  std::vector<Service> services;

  // The launcher has already claimed the rendezvous (or handed over and never got here); the
  // service serves it. The listener outlives the build; its callback needs the handle, which
  // exists only then.
  auto listener = std::make_shared<std::unique_ptr<SingleInstance>>();
  auto claimed = std::make_shared<SingleInstance::Claim>(std::move(claim));
  services.push_back(Service{
      .name = "single-instance",
      .page_script = {},
      .init = [listener, claimed, &config](const AppHandle& app) -> Result<bool> {
        auto started = SingleInstance::listen(
            std::move(*claimed), [app, &config](std::vector<std::string> args,
                                                std::string working_directory, int sender_pid) {
              // The launch announced its activation token before handing over.
              const std::string token =
                  sender_pid > 0 ? app.take_launch_token(sender_pid) : std::string();
              handle_second_instance(app, config, args, working_directory, token);
            });
        if (!started) {
          return std::unexpected(started.error());
        }
        *listener = std::move(*started);
        return true;
      },
      .on_exit =
          [listener] {
            if (*listener) {
              (*listener)->release();
            }
          }});

  // Outside links are handed to the launcher by the routing hooks themselves.
  services.push_back(Service{"opener", {}, {}, {}});

  services.push_back(Service{
      .name = "notification",
      .page_script = std::string(page_script("notification")),
      .init = [&config](const AppHandle& app) -> Result<bool> {
        register_notification_commands(
            app, config.product_name, [&config](const AppHandle& handle, const std::string& token) {
              show_main_window(handle, config, token);
            });
        app.set_command_checker(make_page_command_checker(config.permissions));
        return true;
      },
      .on_exit = {}});

  // The unread badge on the application's icon; the toolkit clears it when the program ends.
  services.push_back(Service{.name = "badge",
                             .page_script = std::string(page_script("app_badge")),
                             .init = [](const AppHandle& app) -> Result<bool> {
                               register_app_badge_commands(app);
                               return true;
                             },
                             .on_exit = {}});

  services.push_back(Service{"dialog", {}, {}, {}});
  // The update task is started by the setup hook; the service itself holds nothing.
  services.push_back(Service{"updater", {}, {}, {}});
  return services;
}

}  // namespace orvel
