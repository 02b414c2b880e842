#pragma once

// What the program decides about a web view's navigations and new-window requests.

#include <functional>
#include <string>

namespace orvel {

// A navigation or new-window request, as far as the engine tells what led to it.
struct NavigationRequest {
  std::string url;
  bool user_gesture = false;  // the user's own input (a click, a key) started it
  bool redirect = false;      // a server redirected an earlier request to this address
  bool link_click = false;    // a link was activated, by the user or by the page's script
  std::string page_url{};     // the address of the page the web view shows
};

enum class NavigationPolicy {
  Allow,     // the navigation proceeds
  Refuse,    // it is cancelled
  Download,  // its address is downloaded (through the download hooks) instead of shown
};

// Answers what becomes of a navigation.
using NavigationHook = std::function<NavigationPolicy(const NavigationRequest& request)>;
// Told of a refused new-window request.
using NewWindowHook = std::function<void(const NavigationRequest& request)>;

}  // namespace orvel
