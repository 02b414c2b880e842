#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "support/error.h"
#include "support/rfc3339.h"
#include "support/semver.h"
#include "update/update_endpoint.h"
#include "update/update_manifest.h"

namespace orvel {

// What a check yields when a newer release exists.
struct UpdateOffer {
  std::string current_version;  // canonical text of the running version
  std::string version;          // canonical text of the announced version ("v0.2.0" -> "0.2.0")
  std::string download_url;
  std::string signature;  // Base64 of the minisign signature file
  std::optional<std::string> notes;
  std::optional<DateTime> pub_date;
  nlohmann::json manifest;  // the whole manifest as received
};

// Limits of the two requests. The defaults are what the program uses; tests shorten the
// quiet period so a stalled server fails quickly.
struct UpdateTransferOptions {
  std::chrono::seconds stall_timeout{120};
  std::size_t max_manifest_bytes = std::size_t{4} << 20;
  std::size_t max_archive_bytes = std::size_t{1} << 30;
  std::stop_token stop;
};

inline constexpr const char* kNoValidReleaseMessage =
    "Could not fetch a valid release JSON from the remote";

// Whether the announced release is offered: newer in the total order of versions (build
// metadata breaking ties), or with downgrades allowed, different in any part.
bool should_offer_release(const SemVer& current, const SemVer& announced, bool allow_downgrades);

// The archive for this machine: the first of the platform keys that the manifest has.
Result<ReleaseAsset> choose_release_asset(const ReleaseManifest& manifest,
                                          const std::vector<std::string>& keys);

// Asks the endpoints in order for the release manifest. Returns no offer for a 204 answer or a
// release that is not newer; fails with the transport or manifest fault met last, or with
// "Could not fetch a valid release JSON from the remote" when no endpoint answered 2xx.
Result<std::optional<UpdateOffer>> check_for_update(
    const std::vector<std::string>& endpoints, const SemVer& current,
    const UpdateSettings& settings, const UpdateTransferOptions& options = {},
    const UpdateTarget& target = current_update_target());

// Downloads the archive of an offer into memory. `on_finished` runs once, after the last byte
// and before the bytes are handed back; it does not run when the download fails.
Result<std::vector<std::uint8_t>> download_update_archive(const UpdateOffer& offer,
                                                          std::function<void()> on_finished,
                                                          const UpdateTransferOptions& options = {},
                                                          const UpdateSettings& settings = {});

// The User-Agent of both requests: "orvel-updater/<version>".
std::string update_user_agent(std::string_view version);

}  // namespace orvel
