#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvel {

// The fault texts of minisign verification, shown to the user as they are.
inline constexpr std::string_view kMinisignInvalidEncoding = "Invalid encoding in minisign data";
inline constexpr std::string_view kMinisignUnsupportedAlgorithm =
    "This signature algorithm is not supported by this implementation";
inline constexpr std::string_view kMinisignKeyMismatch =
    "The signature was created with a different key than the one provided";
inline constexpr std::string_view kMinisignVerificationFailed = "The signature verification failed";

// A minisign public key: the second line of a public-key file, decoded.
struct MinisignPublicKey {
  std::array<std::uint8_t, 2> algorithm{};
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// A minisign signature file, decoded.
struct MinisignSignature {
  std::array<std::uint8_t, 2> algorithm{};  // "Ed": over the message, "ED": over its BLAKE2b-512
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};

  bool prehashed() const { return algorithm[1] == 'D'; }
};

// Reads the text of a public-key file: an untrusted comment line, then the Base64 of 42 bytes
// (tag "Ed" or "ED", key id, Ed25519 key). A line feed may end the last line.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// Reads the text of a signature file: untrusted comment, Base64 of 74 bytes (tag, key id,
// signature), "trusted comment: " and its text, Base64 of the 64-byte global signature.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// Checks, in this order, that the key ids match, the signature covers the message (or its
// BLAKE2b-512 digest), and the global signature covers the signature and the trusted comment.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> message);

// The BLAKE2b-512 digest that prehashed signatures cover, computed piece by piece.
Result<std::array<std::uint8_t, 64>> minisign_prehash(std::span<const std::uint8_t> message);

}  // namespace orvel
