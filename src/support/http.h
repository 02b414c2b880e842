#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"

namespace orvel {

struct HttpRequest {
  std::string url;  // only http and https, also for every redirect
  std::vector<std::pair<std::string, std::string>> headers;
  std::string user_agent;
  // A transfer that receives nothing for this long fails; there is no limit on the whole
  // transfer, so a slow but moving download of a large archive still completes. libcurl
  // averages the speed over a few seconds, so the failure comes up to about six seconds after
  // the period. The same period bounds the connection set-up.
  std::chrono::seconds stall_timeout{120};
  // A body larger than this fails instead of filling memory.
  std::size_t max_body_bytes = std::size_t{4} << 20;
  // Decides from the final status code whether the body is read at all; when it says no, the
  // transfer ends right after the headers and the response has an empty body.
  std::function<bool(long status)> want_body;
  bool verify_peer = true;
  bool verify_host = true;
  // Ends the transfer early when a stop is requested (for example when the program quits).
  std::stop_token stop;
};

struct HttpResponse {
  long status = 0;
  std::string effective_url;  // after redirects
  std::vector<std::uint8_t> body;
  bool body_read = false;  // false when want_body declined the body

  // The standard reason phrase of the status code, or "" for a code without one.
  std::string_view reason() const;
};

// Performs a GET. Certificates and host names are verified against the system's CA store,
// redirects are followed (at most 10; from an https URL only to https URLs), and only http and
// https are spoken. Transport failures
// come back as errors naming the URL and the cause; any status code is a response.
Result<HttpResponse> http_get(const HttpRequest& request);

// The standard reason phrase of an HTTP status code (IANA registry), or "" if it has none.
std::string_view http_reason_phrase(long status);

}  // namespace orvel
