// Configure-time check of the origin settings: each argument must be an https origin that
// Orvel's own URL parser reads and serialises back to exactly the same text. A pattern match
// is not enough: "https://1.2.3" looks fine but is the IPv4 address 1.2.0.3, so every page of
// the application would count as outside, and "https://app.1" does not parse at all.
#include <cstdio>
#include <string>

#include "support/url.h"

namespace {

// The reason `text` is no usable origin, or an empty text when it is one.
std::string origin_fault(const std::string& text) {
  auto url = orvel::parse_url(text);
  if (!url) {
    return "it does not parse as a URL (" + url.error().message + ")";
  }
  if (url->scheme() != "https") {
    return "its scheme is not https";
  }
  const std::string origin = url->origin();
  if (origin != text) {
    return "a browser serialises its origin as '" + origin + "'";
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string text = argv[i];
    const std::string fault = origin_fault(text);
    if (!fault.empty()) {
      std::fprintf(stderr, "'%s' is not an https origin as a browser serialises it: %s\n",
                   text.c_str(), fault.c_str());
      status = 1;
    }
  }
  return status;
}
