#pragma once

// Properties every read_release_manifest result must have; shared by the fuzz target and the
// regression test. Returns "" or what went wrong.

#include <set>
#include <string>
#include <string_view>

#include "support/semver.h"
#include "support/url.h"
#include "update/update_manifest.h"

namespace orvel::fuzz {

inline std::string check_asset_url(const std::string& text) {
  Result<Url> url = parse_url(text);
  if (!url) return "asset URL \"" + text + "\" does not parse: " + url.error().message;
  if (url->href() != text) return "asset URL \"" + text + "\" is not canonical: " + url->href();
  return {};
}

inline std::string check_manifest_input(std::string_view body) {
  Result<ReleaseManifest> manifest = read_release_manifest(body);
  Result<ReleaseManifest> again = read_release_manifest(body);
  if (manifest.has_value() != again.has_value()) return "reading twice gives different outcomes";
  if (!manifest) {
    if (manifest.error().message.empty()) return "refused without a message";
    if (manifest.error().message != again.error().message) return "two different refusals";
    return {};
  }
  if (!manifest->json.is_object()) return "a manifest that is not a JSON object was accepted";
  Result<SemVer> version = parse_semver(manifest->version.to_string());
  if (!version || !(*version == manifest->version)) {
    return "version " + manifest->version.to_string() + " does not read back";
  }
  if (manifest->platforms) {
    std::set<std::string> keys;
    for (const auto& [key, asset] : *manifest->platforms) {
      if (!keys.insert(key).second) return "platform key \"" + key + "\" listed twice";
      if (std::string problem = check_asset_url(asset.url); !problem.empty()) return problem;
      std::optional<ReleaseAsset> found = manifest->asset_for(key);
      if (!found || found->url != asset.url || found->signature != asset.signature) {
        return "asset_for(\"" + key + "\") does not return its entry";
      }
    }
  } else {
    if (!manifest->url || !manifest->signature) return "flat form without url and signature";
    if (std::string problem = check_asset_url(*manifest->url); !problem.empty()) return problem;
    std::optional<ReleaseAsset> found = manifest->asset_for("any-key");
    if (!found || found->url != *manifest->url) return "flat form asset_for gives another URL";
  }
  return {};
}

}  // namespace orvel::fuzz
