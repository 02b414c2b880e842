#include "main/main_window.h"

#include <cstdio>
#include <cstdlib>

#include "config/embedded_config.h"
#include "config/page_scripts.h"
#include "main/app_menu.h"
#include "main/bundle_icon.h"
#include "main/page_keys.h"
#include "main/page_recovery.h"
#include "main/spelling_languages.h"
#include "main/zoom_levels.h"
#include "page/downloads.h"
#include "page/link_routing.h"
#include "page/media_permissions.h"
#include "support/url.h"

namespace orvel {

Result<Window> build_main_window(const AppHandle& app, const EmbeddedConfig& config,
                                 bool background) {
  auto start = parse_url(APP_ORIGIN);
  if (!start) {
    std::fprintf(stderr, "the compiled-in application origin `%s` is not a valid URL: %s\n",
                 APP_ORIGIN, start.error().message.c_str());
    std::abort();
  }
  WindowSpec spec;
  spec.label = "main";
  spec.url = start->href();
  spec.title = "Orvel";
  spec.width = 1100;
  spec.height = 760;
  spec.visible = std::getenv("ORVEL_START_HIDDEN") == nullptr && !background;
  spec.navigation_hook = [](const NavigationRequest& request) {
    return route_navigation_or_export(request);
  };
  spec.new_window_hook = [app](const NavigationRequest& request) {
    route_new_window(app, request);
  };
  spec.page_scripts = {std::string(page_script("sw_notification_script")),
                       std::string(page_script("shell_layout_script"))};
  // Every window.open reaches route_new_window, with or without a user gesture.
  spec.route_every_new_window = true;
  add_page_recovery(app, spec, config.product_name);
  offer_bundle_icon(app);
  spec.spelling_languages = [app] {
    return spelling_languages(locale_variables_from_environment(), app.spelling_dictionaries());
  };
  spec.zoom_hook = next_zoom_level;
  spec.downloads = make_download_hooks(app);
  spec.permission_hook = make_permission_hook(app, APP_ORIGIN, config.product_name);
  // The application's service worker shows its notifications through the engine.
  spec.worker_notification_origin = start->origin();
  // An application address the engine shows as a file of its own (an image, a PDF) has no
  // way back into the application in it: the window offers one, and the browser keys.
  spec.document_bar = DocumentBar{
      .back_label = "Back to " + config.product_name,
      .save_label = "Save",
      .open_label = "Open in browser",
      .home_url = start->href(),
      .open_in_browser = [](const std::string& url) { open_in_browser(url, true); },
  };
  spec.history_gestures = true;
  for (WindowShortcut& shortcut : page_key_shortcuts()) {
    spec.shortcuts.push_back(std::move(shortcut));
  }
  auto window = app.create_window(spec);
  if (!window) {
    return window;
  }
  (void)window->on_window_event(handle_main_window_event);
  return window;
}

void show_main_window(const AppHandle& app, const EmbeddedConfig& config,
                      const std::string& activation_token) {
  // All of it runs on the loop, in order, whichever thread asked.
  app.run_on_main([app, &config, activation_token] {
    std::optional<Window> window = app.get_window("main");
    if (!window) {
      (void)build_main_window(app, config);
      return;
    }
    // Unminimise, show and focus in one request: each separate request to come forward would
    // be a separate activation, and compositors refuse every one made without a token.
    (void)window->present(activation_token);
    // Whoever brings the window back wants the application, not a file it once opened.
    (void)window->leave_bare_document();
  });
}

}  // namespace orvel
