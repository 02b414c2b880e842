#include "update/signature_verification.h"

#include <string>
#include <vector>

#include "support/base64.h"
#include "support/minisign.h"
#include "support/utf8.h"

namespace orvel {
namespace {

// Base64 text -> UTF-8 text, with the message the release tooling's users know for the case
// where the Base64 was fine but what it held was not text.
Result<std::string> decode_text(std::string_view base64) {
  auto bytes = decode_base64(base64);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  if (!is_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    return fail("The signature " + std::string(base64) +
                " could not be decoded, please check if it is a valid base64 string. The "
                "signature must be the text of the `.sig` file that the release tooling "
                "produced, passed as a string.");
  }
  return std::string(bytes->begin(), bytes->end());
}

// The remainder of the first tab-separated field that begins with "version:".
std::optional<std::string_view> signed_version(std::string_view comment) {
  std::size_t start = 0;
  while (start <= comment.size()) {
    const std::size_t tab = comment.find('\t', start);
    const std::string_view field =
        comment.substr(start, tab == std::string_view::npos ? comment.npos : tab - start);
    if (field.starts_with("version:")) {
      return field.substr(8);
    }
    if (tab == std::string_view::npos) {
      break;
    }
    start = tab + 1;
  }
  return std::nullopt;
}

bool same_version(std::string_view signed_text, std::string_view announced_text) {
  auto signed_semver = parse_semver(signed_text);
  auto announced_semver = parse_semver(announced_text);
  if (signed_semver && announced_semver) {
    return *signed_semver == *announced_semver;
  }
  return signed_text == announced_text;
}

}  // namespace

Result<void> verify_update_signature(std::span<const std::uint8_t> archive,
                                     const UpdateOffer& offer, std::string_view pubkey_base64,
                                     bool require_signed_version) {
  auto key_text = decode_text(pubkey_base64);
  if (!key_text) {
    return std::unexpected(key_text.error());
  }
  auto key = parse_minisign_public_key(*key_text);
  if (!key) {
    return std::unexpected(key.error());
  }
  auto signature_text = decode_text(offer.signature);
  if (!signature_text) {
    return std::unexpected(signature_text.error());
  }
  auto signature = parse_minisign_signature(*signature_text);
  if (!signature) {
    return std::unexpected(signature.error());
  }
  if (auto ok = verify_minisign(*key, *signature, archive); !ok) {
    return ok;
  }
  // The trusted comment is covered by the global signature, so the version it names is the
  // one the maker signed; a manifest that announces another one was tampered with.
  if (auto version = signed_version(signature->trusted_comment)) {
    if (!same_version(*version, offer.version)) {
      return fail("The update was signed for version " + std::string(*version) +
                  " but the update endpoint announced version " + offer.version +
                  ". The endpoint response may have been tampered with to force installing a "
                  "different release.");
    }
  } else if (require_signed_version) {
    return fail(
        "The update signature does not specify the version it was signed for, which "
        "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
        "`requireSignedVersion`.");
  }
  return {};
}

}  // namespace orvel
