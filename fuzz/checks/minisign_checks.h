#pragma once

// Properties of the minisign key and signature readers and of verification; shared by the fuzz
// target and the regression test. Returns "" or what went wrong.
//
// Input layout: "<public-key file>\0<signature file>\0<message>". Without the zero bytes the
// whole input is read both as a key and as a signature.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "support/minisign.h"

namespace orvel::fuzz {

inline bool is_verification_text(const std::string& text) {
  return text == kMinisignKeyMismatch || text == kMinisignVerificationFailed;
}

inline std::string check_key_text(std::string_view text) {
  Result<MinisignPublicKey> key = parse_minisign_public_key(text);
  if (!key) return key.error().message.empty() ? "key refused without a message" : "";
  if (key->algorithm[0] != 'E' || (key->algorithm[1] != 'd' && key->algorithm[1] != 'D')) {
    return "key with an unsupported algorithm accepted";
  }
  return {};
}

inline std::string check_signature_text(std::string_view text) {
  Result<MinisignSignature> signature = parse_minisign_signature(text);
  if (!signature) return signature.error().message.empty() ? "signature refused silently" : "";
  if (signature->algorithm[0] != 'E') return "signature with an unsupported algorithm accepted";
  if (signature->trusted_comment.find('\n') != std::string::npos) {
    return "trusted comment spans lines";
  }
  return {};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline std::string check_minisign_input(std::string_view input) {
  const std::size_t first = input.find('\0');
  const std::size_t second =
      first == std::string_view::npos ? std::string_view::npos : input.find('\0', first + 1);
  if (second == std::string_view::npos) {
    if (std::string problem = check_key_text(input); !problem.empty()) return problem;
    return check_signature_text(input);
  }
  const std::string_view key_text = input.substr(0, first);
  const std::string_view signature_text = input.substr(first + 1, second - first - 1);
  const std::string_view message = input.substr(second + 1);
  if (std::string problem = check_key_text(key_text); !problem.empty()) return problem;
  if (std::string problem = check_signature_text(signature_text); !problem.empty()) return problem;
  Result<MinisignPublicKey> key = parse_minisign_public_key(key_text);
  Result<MinisignSignature> signature = parse_minisign_signature(signature_text);
  if (!key || !signature) return {};

  Result<void> verified = verify_minisign(*key, *signature, bytes_of(message));
  if (!verified) {
    return is_verification_text(verified.error().message)
               ? ""
               : "verification failed with an unexpected text: " + verified.error().message;
  }
  // A signature that holds for this message and comment must fail for any change to either.
  std::string changed(message);
  changed.push_back('x');
  if (verify_minisign(*key, *signature, bytes_of(changed))) return "verified a longer message";
  if (!message.empty()) {
    changed.assign(message);
    changed[0] = static_cast<char>(changed[0] ^ 1);
    if (verify_minisign(*key, *signature, bytes_of(changed))) return "verified a changed message";
  }
  MinisignSignature other_comment = *signature;
  other_comment.trusted_comment += "!";
  if (verify_minisign(*key, other_comment, bytes_of(message))) {
    return "verified a changed trusted comment";
  }
  return {};
}

}  // namespace orvel::fuzz
