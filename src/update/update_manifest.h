#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/error.h"
#include "support/rfc3339.h"
#include "support/semver.h"

namespace orvel {

// One entry of the "platforms" object: the archive of one machine kind.
struct ReleaseAsset {
  std::string url;  // canonical text of an absolute URL
  std::string signature;
};

// The release manifest the update endpoint serves.
struct ReleaseManifest {
  SemVer version;
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  // Keyed form when present, in the order the manifest lists the keys.
  std::optional<std::vector<std::pair<std::string, ReleaseAsset>>> platforms;
  // Flat form: one archive for every machine (both are set when "platforms" is absent).
  std::optional<std::string> url;
  std::optional<std::string> signature;
  nlohmann::json json;  // the whole document as received

  // The archive for a platform key: the top-level pair in flat form, the entry of exactly
  // that key in keyed form, or nothing.
  std::optional<ReleaseAsset> asset_for(std::string_view key) const;
};

// Reads a response body as a release manifest. Faults are reported in document order and
// the first one ends the reading: JSON syntax ("error decoding response body: ..."),
// "duplicate field `version`" (for any key given twice in any object; "name" counts as
// "version"), "invalid type: integer `5`, expected a string at line 1 column 13" (the
// position is the value's last character), a version or URL that does not parse (the
// parser's own text), "missing field `version`", "invalid value for `pub_date`: ...", and for
// the flat form "the `url` field was not set on the updater response" or "the `signature`
// field was not set on the updater response".
Result<ReleaseManifest> read_release_manifest(std::string_view body);

}  // namespace orvel
