#pragma once

#include <functional>
#include <string_view>

#include "platform/toolkit/app.h"
#include "platform/toolkit/navigation.h"

namespace orvel {

enum class LinkKind { App, External, Other };

// Where an address belongs: App when its origin is APP_ORIGIN, External for any other http or
// https address, Other for everything else, text that is no URL included. Never fails.
LinkKind classify_url(std::string_view url_text);

// Whether the user's own action caused a request: a gesture led to it and no redirect came
// between. What the page does by itself, and where a server sends it, is not.
bool caused_by_user(const NavigationRequest& request);

// Hands an address to the desktop's default handler for it. Never reports failure. Hand-overs
// that no user action caused may be dropped when a page makes too many (BrowserHandOvers);
// those the user caused never are.
void open_in_browser(std::string_view url, bool user_action);

// What the routing hooks call for an External address; open_in_browser unless a caller (a
// test) passes its own.
using BrowserOpener = std::function<void(std::string_view url, bool user_action)>;

// The main window's navigation hook: true lets the navigation proceed. An External address
// goes to the browser and the navigation is cancelled; any other one is cancelled silently.
bool route_navigation(const NavigationRequest& request,
                      const BrowserOpener& opener = open_in_browser);

// The main window's new-window hook. The new window is refused in every case; an App address
// is loaded in the main window instead, an External one goes to the browser.
void route_new_window(const AppHandle& app, const NavigationRequest& request,
                      const BrowserOpener& opener = open_in_browser);

}  // namespace orvel
