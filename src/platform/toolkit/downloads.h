#pragma once

// The hooks a web view asks about each download it is about to make, and how a download ends.

#include <functional>
#include <optional>
#include <string>

#include "support/error.h"

namespace orvel {

// Why a download ended without its file.
enum class DownloadFailure { Network, Server, Destination, Other };

struct DownloadEnd {
  std::string url;                         // the address downloaded, after any redirects
  std::string destination;                 // full path of the file; empty when none was chosen
  std::string suggested_name;              // the name the server or the page proposed
  std::optional<DownloadFailure> failure;  // none: the file is complete
  std::string detail;  // the engine's own words, the server's status or the destination error
};

// A download the web view is about to make.
struct DownloadRequest {
  std::string url;       // the address to fetch, or the one that answered after redirects
  std::string page_url;  // the address of the page shown in the web view that started it
};

// What the web view asks about each download it is about to make. A download without these
// hooks is never started.
struct DownloadHooks {
  // Whether a download may go ahead; asked for the address requested and again for the one
  // that answered, after any redirects.
  std::function<bool(const DownloadRequest& request)> allow;
  // Whether the web view may offer to download an address from its context menu; only
  // answers, so that such a download is never even begun.
  std::function<bool(const DownloadRequest& request)> offer;
  // The file to write, chosen and reserved for the suggested name; an error is the reason the
  // download fails.
  std::function<Result<std::string>(const std::string& suggested_name)> destination;
  // Told once for every allowed download when it has ended, completed or failed.
  std::function<void(const DownloadEnd&)> ended;
};

}  // namespace orvel
