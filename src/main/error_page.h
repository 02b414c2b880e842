#pragma once

#include <string>
#include <string_view>

#include "platform/toolkit/page_events.h"

namespace orvel {

// Whether a failed load of the application is a failure the user is told about. Loads that
// were stopped on purpose (routing, a download, a newer load) are not.
bool is_reportable_failure(LoadFailureKind kind);

// The reason for a failed load in plain words, one sentence.
std::string load_failure_reason(LoadFailureKind kind);

// How the web process ended, as the standard-error line says it.
std::string web_process_end_text(WebProcessEnd end);

// The page Orvel shows in its window while the application cannot be shown.
struct ErrorPage {
  std::string product_name;
  std::string origin;
  std::string reason;
  std::string button;    // "Try again" or "Reload"; it reloads the address that failed
  bool retrying = true;  // whether the page says that Orvel keeps trying by itself
};

// The page as a complete HTML document. Every text is escaped; the only script reloads the
// page, and the page sends nothing to native code.
std::string build_error_page(const ErrorPage& page);

std::string escape_html(std::string_view text);

}  // namespace orvel
