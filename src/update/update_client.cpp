/*
 * Turns a list of endpoints into at most one offer, then fetches the archive that the offer names.
 * check_for_update tries the endpoints in order until one yields a readable manifest, compares
 * versions and moves the chosen asset into an UpdateOffer, which download_update_archive later
 * takes as its source of address and version. Both requests get their stop token, stall timeout
 * and certificate switches from the caller. The archive's bytes come back unverified: the
 * signature travels in the offer for the caller to check before installing.
 */
#include "update/update_client.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "support/http.h"
#include "support/url.h"

namespace orvel {
namespace {

std::vector<std::pair<std::string, std::string>> with_accept(
    std::vector<std::pair<std::string, std::string>> headers, std::string_view accept) {
  // A configured Accept header wins; none is configured today.
  for (const auto& [name, value] : headers) {
    // The length is compared first because this form of std::equal reads as many characters of
    // "accept" as the name has. Header names ignore case, so "ACCEPT" counts as well.
    if (name.size() == 6 && std::equal(name.begin(), name.end(), "accept", [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return headers;
    }
  }
  headers.emplace_back("Accept", std::string(accept));
  return headers;
}

bool is_success(long status) { return status >= 200 && status <= 299; }

// Two keys come out as ["linux-x86_64-app", "linux-x86_64"], and an empty list as [].
std::string key_list(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    out += (i == 0 ? "\"" : ", \"") + keys[i] + "\"";
  }
  return out + "]";
}

}  // namespace

std::string update_user_agent(std::string_view version) {
  return "orvel-updater/" + std::string(version);
}

bool should_offer_release(const SemVer& current, const SemVer& announced, bool allow_downgrades) {
  if (allow_downgrades) {
    // With 1.2.0 running, an announced 1.1.0 is offered here; only an equal version is held back.
    return announced != current;
  }
  return announced > current;
}

Result<ReleaseAsset> choose_release_asset(const ReleaseManifest& manifest,
                                          const std::vector<std::string>& keys) {
  // The order of `keys` decides, not that of the manifest: the general "linux-x86_64" is reached
  // only when "linux-x86_64-app" has no entry.
  for (const auto& key : keys) {
    if (auto asset = manifest.asset_for(key)) {
      return std::move(*asset);
    }
  }
  return fail("None of the fallback platforms `" + key_list(keys) +
              "` were found in the response `platforms` object");
}

Result<std::optional<UpdateOffer>> check_for_update(const std::vector<std::string>& endpoints,
                                                    const SemVer& current,
                                                    const UpdateSettings& settings,
                                                    const UpdateTransferOptions& options,
                                                    const UpdateTarget& target) {
  if (endpoints.empty()) {
    return fail(kNoEndpointsMessage);
  }
  // Every endpoint is checked before the first request goes out.
  std::vector<Url> urls;
  for (const auto& endpoint : endpoints) {
    auto url = parse_update_endpoint(endpoint, settings.allow_insecure_transport);
    if (!url) {
      return std::unexpected(url.error());
    }
    urls.push_back(std::move(*url));
  }

  const std::string current_text = current.to_string();
  std::optional<Error> remembered;
  std::optional<ReleaseManifest> manifest;
  for (const auto& endpoint : urls) {
    // A failure here ends the whole check instead of moving on to the next endpoint, unlike the
    // transport and manifest faults below.
    auto url = expand_endpoint_placeholders(endpoint, current, target);
    if (!url) {
      return std::unexpected(url.error());
    }
    HttpRequest request;
    request.url = url->href();
    request.headers = with_accept({}, "application/json");
    request.user_agent = update_user_agent(current_text);
    request.stall_timeout = options.stall_timeout;
    request.max_body_bytes = options.max_manifest_bytes;
    request.stop = options.stop;
    request.verify_peer = !settings.accept_invalid_certs;
    request.verify_host = !settings.accept_invalid_hostnames;
    // Only a 2xx answer other than 204 carries a manifest worth reading.
    request.want_body = [](long status) { return is_success(status) && status != 204; };
    auto response = http_get(request);
    if (!response) {
      // Held back while other endpoints remain; a later fault overwrites it and a readable
      // manifest clears it.
      remembered = response.error();
      continue;
    }
    if (response->status == 204) {
      // A 204 settles the check: the remaining endpoints are not asked, and a fault remembered
      // from an earlier one is dropped.
      return std::optional<UpdateOffer>();
    }
    if (!is_success(response->status)) {
      // Leaves `remembered` as it was. A timeout at the first endpoint followed by a 404 at the
      // second is reported as the timeout, while 404 from both ends in kNoValidReleaseMessage.
      continue;
    }
    const std::string_view body(reinterpret_cast<const char*>(response->body.data()),
                                response->body.size());
    auto read = read_release_manifest(body);
    if (!read) {
      remembered = read.error();
      continue;
    }
    // Without this, the fault of an earlier endpoint would fail the check after the loop although
    // this one delivered a manifest.
    remembered.reset();
    manifest = std::move(*read);
    break;
  }
  if (remembered) {
    return std::unexpected(*remembered);
  }
  if (!manifest) {
    return fail(kNoValidReleaseMessage);
  }

  // Decided before the archive is chosen: a manifest without this machine's archive is no
  // fault as long as it announces nothing newer.
  if (!should_offer_release(current, manifest->version, settings.allow_downgrades)) {
    return std::optional<UpdateOffer>();
  }
  auto asset = choose_release_asset(*manifest, platform_keys(target));
  if (!asset) {
    return std::unexpected(asset.error());
  }
  // From here on `asset` and `manifest` are moved from, so neither may be read once its parts are
  // in the offer.
  UpdateOffer offer;
  offer.current_version = current_text;
  offer.version = manifest->version.to_string();
  offer.download_url = std::move(asset->url);
  offer.signature = std::move(asset->signature);
  offer.notes = std::move(manifest->notes);
  offer.pub_date = std::move(manifest->pub_date);
  offer.manifest = std::move(manifest->json);
  return std::optional<UpdateOffer>(std::move(offer));
}

Result<std::vector<std::uint8_t>> download_update_archive(const UpdateOffer& offer,
                                                          std::function<void()> on_finished,
                                                          const UpdateTransferOptions& options,
                                                          const UpdateSettings& settings) {
  HttpRequest request;
  request.url = offer.download_url;
  request.headers = with_accept({}, "application/octet-stream");
  request.user_agent = update_user_agent(offer.current_version);
  request.stall_timeout = options.stall_timeout;
  request.max_body_bytes = options.max_archive_bytes;
  request.stop = options.stop;
  request.verify_peer = !settings.accept_invalid_certs;
  request.verify_host = !settings.accept_invalid_hostnames;
  request.want_body = is_success;
  auto response = http_get(request);
  if (!response) {
    return std::unexpected(response.error());
  }
  // A completed transfer can still carry an error status, such as 404, so this is tested apart
  // from the transport fault above.
  if (!is_success(response->status)) {
    const std::string_view reason = response->reason();
    return fail("`Download request failed with status: " + std::to_string(response->status) + " " +
                (reason.empty() ? std::string("<unknown status code>") : std::string(reason)) +
                "`");
  }
  std::vector<std::uint8_t> bytes = std::move(response->body);
  // Calling an empty std::function would throw, so a caller may pass none. Transport faults and
  // refused statuses have already returned.
  if (on_finished) {
    on_finished();
  }
  return bytes;
}

}  // namespace orvel
