#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "support/error.h"
#include "update/update_client.h"

namespace orvel {

// Verifies the archive of an offer against the compiled-in minisign public key (Base64 of the
// key file): key id, Ed25519 signature over the archive or its BLAKE2b-512 digest, global
// signature over the trusted comment, and the version the trusted comment names, which must
// be the announced one. Without a "version:" field the archive passes unless
// `require_signed_version` is set.
Result<void> verify_update_signature(std::span<const std::uint8_t> archive,
                                     const UpdateOffer& offer, std::string_view pubkey_base64,
                                     bool require_signed_version);

}  // namespace orvel
