#pragma once

// What happens to the page of a window: failed and finished loads, the page process going away,
// the network changing, the window appearing.

#include <functional>
#include <string>

namespace orvel {

// Why a top-level load did not arrive, as far as the program tells the cases apart.
enum class LoadFailureKind {
  Offline,            // no network at all, or none towards the server
  NameNotResolved,    // the server's name does not resolve
  ConnectionRefused,  // nothing listens at the server's address
  ConnectionReset,    // the connection broke off
  TimedOut,           // the server did not answer in time
  Tls,                // the server's certificate or the TLS handshake failed
  Cancelled,          // stopped on purpose: routing, a download, a newer load
  Other,
};

struct LoadFailure {
  std::string url;  // the address that failed
  LoadFailureKind kind = LoadFailureKind::Other;
  std::string detail;  // the engine's own text, for diagnostics only
};

// Why the web view's page process went away.
enum class WebProcessEnd { Crashed, MemoryLimit, Other };

// Told of what happens to the page of a window, on the main thread.
struct PageEventHooks {
  // A top-level load failed; true when the program shows a page of its own instead of the
  // engine's error text.
  std::function<bool(const LoadFailure&)> load_failed;
  // A top-level load of the address arrived (pages shown with show_substitute_page excluded).
  std::function<void(const std::string& url)> load_finished;
  std::function<void(WebProcessEnd)> web_process_gone;
  // The system reports that the network changed.
  std::function<void()> network_changed;
  // The window became visible.
  std::function<void()> shown;
};

}  // namespace orvel
