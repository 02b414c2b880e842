#include "page/link_routing.h"

#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "platform/process/browser_hand_overs.h"
#include "platform/process/launcher.h"
#include "platform/toolkit/window.h"
#include "support/url.h"

namespace orvel {

LinkKind classify_url(std::string_view url_text) {
  auto url = parse_url(url_text);
  if (!url) return LinkKind::Other;
  // Compared as text: APP_ORIGIN is written exactly as an origin serialises.
  if (url->origin() == std::string_view(APP_ORIGIN)) return LinkKind::App;
  if (url->scheme() == "http" || url->scheme() == "https") return LinkKind::External;
  return LinkKind::Other;
}

bool caused_by_user(const NavigationRequest& request) {
  return request.user_gesture && !request.redirect;
}

void open_in_browser(std::string_view url, bool user_action) {
#ifdef __APPLE__
  (void)user_action;
  // The system launcher returns as soon as it has passed the address on.
  (void)launch_and_wait("/usr/bin/open", {"open", "--", std::string(url)});
#else
  // xdg-open may stay until the browser it started exits, so it is never waited for here;
  // the launcher reaps it in the background. A page can ask for any number of hand-overs:
  // at most four run at once, a bounded number wait, and those the page made by itself are
  // limited to a few a minute.
  static BrowserHandOvers& hand_overs = *new BrowserHandOvers();
  const auto program = find_executable("/usr/bin/xdg-open", "xdg-open");
  if (!program) return;
  (void)hand_overs.hand_over(*program, url, user_action);
#endif
}

bool route_navigation(const NavigationRequest& request, const BrowserOpener& opener) {
  switch (classify_url(request.url)) {
    case LinkKind::App:
      return true;
    case LinkKind::External:
      if (opener) opener(request.url, caused_by_user(request));
      return false;
    case LinkKind::Other:
      return false;
  }
  return false;
}

void route_new_window(const AppHandle& app, const NavigationRequest& request,
                      const BrowserOpener& opener) {
  switch (classify_url(request.url)) {
    case LinkKind::App:
      if (auto window = app.get_window("main")) (void)window->navigate(request.url);
      return;
    case LinkKind::External:
      if (opener) opener(request.url, caused_by_user(request));
      return;
    case LinkKind::Other:
      return;
  }
}

}  // namespace orvel
