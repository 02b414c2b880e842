#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvel {

// A Semantic Versioning 2.0.0 version.
struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build-metadata identifiers, in order

  // Canonical text: "1.2.3", "1.2.3-rc.1", "1.2.3+7".
  std::string to_string() const;

  // Total order: precedence first, then build metadata as the tie-breaker (none sorts below
  // any; identifiers compared numerically, numeric below alphanumeric, prefix first).
  std::strong_ordering operator<=>(const SemVer& other) const;
  bool operator==(const SemVer& other) const;
};

// Parses a version text after removing any number of leading lower-case "v" characters.
Result<SemVer> parse_semver(std::string_view text);

}  // namespace orvel
