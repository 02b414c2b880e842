#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvel {

// A URL's host: a domain, an IPv4 or IPv6 address, an opaque host (non-special schemes) or
// the empty host (file URLs, non-special URLs with "//" and nothing after).
// WHATWG URL Standard §3.1 "Host representation", https://url.spec.whatwg.org/#concept-host
// (section and step numbers as in url.cpp: the August 2025 review draft).
struct Host {
  enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };

  Kind kind = Kind::Empty;
  std::string text;  // the domain or the opaque host
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};

  // The host serializer: §3.6 "Host serializing",
  // https://url.spec.whatwg.org/#concept-host-serializer
  std::string serialize() const;
  bool operator==(const Host&) const = default;
};

// The host parser. `input` is the UTF-8 text between the authority's delimiters; `is_opaque`
// is true for non-special schemes.
// §3.5 "Host parsing", https://url.spec.whatwg.org/#concept-host-parser
Result<Host> parse_host(std::string_view input, bool is_opaque);

// §3.5, https://url.spec.whatwg.org/#concept-ipv4-parser
Result<std::uint32_t> parse_ipv4(std::string_view input);
// §3.5, https://url.spec.whatwg.org/#concept-ipv6-parser
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input);
// §3.6 "Host serializing", https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(std::uint32_t address);
// §3.6, https://url.spec.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address);

}  // namespace orvel
