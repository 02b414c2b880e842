#pragma once

#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "support/error.h"
#include "support/semver.h"
#include "support/url.h"

namespace orvel {

// What the update server needs to know to pick this machine's archive.
struct UpdateTarget {
  std::string os;           // "linux", "darwin"
  std::string arch;         // "x86_64", "aarch64", ...
  std::string bundle_type;  // the installer kind of the running build
};

// The target of this build, fixed when it is compiled.
const UpdateTarget& current_update_target();

// The platform keys looked up in a keyed manifest, most specific first:
// "linux-x86_64-app", then "linux-x86_64".
std::vector<std::string> platform_keys(const UpdateTarget& target);

// An endpoint parsed as an absolute URL. A scheme other than https is refused
// (kInsecureEndpointMessage) unless `allow_insecure_transport`.
Result<Url> parse_update_endpoint(const std::string& text, bool allow_insecure_transport);

// The manifest URL: the base URL followed by "/dmg/latest.json", parsed as an absolute URL
// and returned in its canonical text. Refuses a scheme other than https unless the settings
// accept insecure transport.
Result<std::string> update_endpoint(const EmbeddedConfig& config);

// Fills in the "{{current_version}}", "{{target}}", "{{arch}}" and "{{bundle_type}}"
// placeholders (also in the percent-encoded form URL parsing gives them) and parses the
// result again.
Result<Url> expand_endpoint_placeholders(const Url& endpoint, const SemVer& current,
                                         const UpdateTarget& target);

// The checks made on the endpoint list before any request: not empty, and https only.
inline constexpr const char* kNoEndpointsMessage = "Updater does not have any endpoints set.";
inline constexpr const char* kInsecureEndpointMessage =
    "The configured updater endpoint must use a secure protocol like `https`.";

}  // namespace orvel
