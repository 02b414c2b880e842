#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvel {

// The part of URL pattern matching that grant patterns need: an origin followed by "/*".
// Scheme and host must be equal, the port equal once a default port is removed; any path,
// query, fragment and credentials match. "*" is allowed only as the whole path.
class UrlPattern {
 public:
  static Result<UrlPattern> parse(std::string_view pattern);

  bool matches(std::string_view url) const;

  const std::string& scheme() const { return scheme_; }
  const std::string& hostname() const { return hostname_; }
  std::optional<std::uint16_t> port() const { return port_; }

 private:
  UrlPattern() = default;

  std::string scheme_;
  std::string hostname_;
  std::optional<std::uint16_t> port_;  // nothing for the scheme's default port
};

}  // namespace orvel
