#include "page/link_routing.h"

#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "platform/process/launch_queue.h"
#include "platform/process/launcher.h"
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

void open_in_browser(std::string_view url) {
#ifdef __APPLE__
  // The system launcher returns as soon as it has passed the address on.
  (void)launch_and_wait("/usr/bin/open", {"open", "--", std::string(url)});
#else
  // xdg-open may stay until the browser it started exits, so it is never waited for here;
  // the launcher reaps it in the background. A page can ask for any number of hand-overs, so
  // at most four run at once and the others wait their turn.
  static LaunchQueue& hand_overs = *new LaunchQueue(4);
  const auto program = find_executable("/usr/bin/xdg-open", "xdg-open");
  if (!program) return;
  hand_overs.submit(*program, {"xdg-open", std::string(url)});
#endif
}

bool route_navigation(std::string_view url, const BrowserOpener& opener) {
  switch (classify_url(url)) {
    case LinkKind::App:
      return true;
    case LinkKind::External:
      if (opener) opener(url);
      return false;
    case LinkKind::Other:
      return false;
  }
  return false;
}

void route_new_window(const AppHandle& app, std::string_view url, const BrowserOpener& opener) {
  switch (classify_url(url)) {
    case LinkKind::App:
      if (auto window = app.get_window("main")) (void)window->navigate(std::string(url));
      return;
    case LinkKind::External:
      if (opener) opener(url);
      return;
    case LinkKind::Other:
      return;
  }
}

}  // namespace orvel
