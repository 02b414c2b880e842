/*
 * Decodes minisign key and signature texts into fixed-size arrays and checks signatures over a
 * message with libsodium. The parsers split the text into lines, decode the Base64 ones to an
 * exact length and cut them into fields; they need no libsodium. Verification fetches the
 * library's functions through sodium(), which binds and initialises them once, and then makes two
 * checks with the same key: one over the message or its digest, one over the signature followed by
 * the trusted comment.
 */
#include "support/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "support/base64.h"
#include "support/deferred_library.h"

namespace orvel {
namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// libsodium is opened by the first verification (see support/deferred_library.h).
struct SodiumFunctions {
  // decltype takes each type from sodium.h without evaluating the function, so the pointers follow
  // the header's signatures and stay null until bind_sodium() fills them.
  decltype(&::sodium_init) init = nullptr;
  decltype(&::crypto_generichash_init) generichash_init = nullptr;
  decltype(&::crypto_generichash_update) generichash_update = nullptr;
  decltype(&::crypto_generichash_final) generichash_final = nullptr;
  decltype(&::crypto_sign_verify_detached) sign_verify_detached = nullptr;
};

Result<SodiumFunctions> bind_sodium() {
  auto loaded = load_functions<SodiumFunctions>(
      ORVEL_SODIUM_SONAME, [](FunctionBinder& bind, SodiumFunctions& f) {
        bind("sodium_init", f.init);
        bind("crypto_generichash_init", f.generichash_init);
        bind("crypto_generichash_update", f.generichash_update);
        bind("crypto_generichash_final", f.generichash_final);
        bind("crypto_sign_verify_detached", f.sign_verify_detached);
      });
  // Once per process, under the guard of the static in sodium(); -1 is its only failure.
  if (loaded && loaded->init() < 0) {
    return fail("libsodium could not be initialised");
  }
  return loaded;
}

const Result<SodiumFunctions>& sodium() {
  // The result is kept for the life of the process, a failure included: a library that could not
  // be loaded is not tried again, and later calls get the same error.
  static const Result<SodiumFunctions> functions = bind_sodium();
  return functions;
}

// The return type is left to auto because callers convert this one value to a Result of different
// types.
auto invalid_encoding() { return fail(std::string(kMinisignInvalidEncoding)); }

// Splits at line feeds; one final line feed is allowed, and a carriage return before a line
// feed is dropped so files written on other systems read the same.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  // Only one final line feed goes, so "a\n" gives one line but "a\n\n" gives two, the second
  // empty. An empty text gives one empty line. The views point into the caller's text.
  if (!text.empty() && text.back() == '\n') {
    text.remove_suffix(1);
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == text.npos ? text.npos : nl - start);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == text.npos) {
      break;
    }
    start = nl + 1;
  }
  return lines;
}

Result<std::vector<std::uint8_t>> decode_exact(std::string_view line, std::size_t length) {
  auto bytes = decode_base64(line);
  // The exact length is what keeps the fixed-offset copies in both parsers within the decoded
  // bytes.
  if (!bytes || bytes->size() != length) {
    return invalid_encoding();
  }
  return bytes;
}

bool supported_tag(const std::uint8_t* tag) {
  return tag[0] == 'E' && (tag[1] == 'd' || tag[1] == 'D');
}

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 2) {
    return invalid_encoding();
  }
  // 42 bytes are the tag (2), the key id (8) and the key (32), copied below from offsets 0, 2 and
  // 10.
  auto bytes = decode_exact(lines[1], 42);
  if (!bytes) {
    return std::unexpected(bytes.error());
  }
  if (!supported_tag(bytes->data())) {
    return fail(std::string(kMinisignUnsupportedAlgorithm));
  }
  MinisignPublicKey key;
  std::memcpy(key.algorithm.data(), bytes->data(), 2);
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() != 4) {
    return invalid_encoding();
  }
  // 74 bytes are the tag (2), the key id (8) and the signature (64), with the same offsets as in a
  // public key.
  auto sig = decode_exact(lines[1], 74);
  if (!sig) {
    return std::unexpected(sig.error());
  }
  if (!supported_tag(sig->data())) {
    return fail(std::string(kMinisignUnsupportedAlgorithm));
  }
  // The prefix must match to the byte, its final space included, because the rest of the line is
  // signed data.
  if (!lines[2].starts_with(kTrustedPrefix)) {
    return invalid_encoding();
  }
  auto global = decode_exact(lines[3], 64);
  if (!global) {
    return std::unexpected(global.error());
  }
  MinisignSignature out;
  std::memcpy(out.algorithm.data(), sig->data(), 2);
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
  std::memcpy(out.global_signature.data(), global->data(), 64);
  return out;
}

Result<std::array<std::uint8_t, 64>> minisign_prehash(std::span<const std::uint8_t> message) {
  const auto& loaded = sodium();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  const SodiumFunctions& f = *loaded;
  crypto_generichash_state state;
  // No key is given, and 64 is the digest length, which must be the same here and in the final
  // call. An empty message skips the loop and gives the digest of no bytes.
  f.generichash_init(&state, nullptr, 0, 64);
  // Fed in pieces so that very large archives never need one giant call.
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // A message of 2.5 MiB goes in as pieces of 1, 1 and 0.5 MiB; std::min keeps the last one within
  // the span.
  for (std::size_t offset = 0; offset < message.size(); offset += kChunk) {
    const std::size_t n = std::min(kChunk, message.size() - offset);
    f.generichash_update(&state, message.data() + offset, n);
  }
  std::array<std::uint8_t, 64> digest{};
  f.generichash_final(&state, digest.data(), digest.size());
  return digest;
}

Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                             std::span<const std::uint8_t> message) {
  const auto& loaded = sodium();
  if (!loaded) {
    return std::unexpected(loaded.error());
  }
  const SodiumFunctions& f = *loaded;
  // The id is only a label that lets a wrong key be named as such; the proof lies in the signature
  // checks below.
  if (key.key_id != signature.key_id) {
    return fail(std::string(kMinisignKeyMismatch));
  }
  int rc = 0;
  // The signature's own tag chooses what was signed: the 64-byte digest for "ED", the message
  // itself for "Ed".
  if (signature.prehashed()) {
    const auto digest = minisign_prehash(message);
    if (!digest) {
      return std::unexpected(digest.error());
    }
    rc = f.sign_verify_detached(signature.signature.data(), digest->data(), digest->size(),
                                key.key.data());
  } else {
    rc = f.sign_verify_detached(signature.signature.data(), message.data(), message.size(),
                                key.key.data());
  }
  if (rc != 0) {
    return fail(std::string(kMinisignVerificationFailed));
  }
  // The global signature binds the trusted comment to this signature.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  // The order is part of what was signed: the 64 signature bytes, then the comment without its
  // prefix or line ending. A comment of 10 bytes gives 74 bytes to check.
  global_message.insert(global_message.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (f.sign_verify_detached(signature.global_signature.data(), global_message.data(),
                             global_message.size(), key.key.data()) != 0) {
    return fail(std::string(kMinisignVerificationFailed));
  }
  return {};
}

}  // namespace orvel
