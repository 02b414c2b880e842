#pragma once

// What a page asks the web view to let it use, and the hook that answers.

#include <functional>
#include <string>
#include <vector>

namespace orvel {

// What a page asks the web view to let it use.
enum class PermissionKind {
  Microphone,
  Camera,
  Screen,  // the display, for screen sharing
  ClipboardRead,
  Geolocation,
  Other,  // anything else the engine asks about
};

struct PermissionRequest {
  // One request may ask for several kinds at once (a microphone and a camera); all or none.
  std::vector<PermissionKind> kinds;
  // Whether the top-level document asked. A backend whose engine does not tell frames apart
  // keeps frames from asking at all and reports every request as the top document's.
  bool top_frame = true;
  std::string page_url;  // the address of the top-level document
};

// Answers a permission request, now or later, on the main thread: `answer` takes true to allow.
using PermissionHook =
    std::function<void(const PermissionRequest& request, std::function<void(bool)> answer)>;

}  // namespace orvel
