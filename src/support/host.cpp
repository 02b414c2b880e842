#include "support/host.h"

#include <optional>
#include <vector>

#include "support/ascii.h"
#include "support/idna.h"
#include "support/percent_encoding.h"
#include "support/utf8.h"

namespace orvel {

// The host parser and serializers of the WHATWG URL Standard, §3 "Hosts (domains and IP
// addresses)". As in url.cpp, each function names its algorithm's anchor, and step numbers are
// those of the August 2025 review draft, https://url.spec.whatwg.org/review-drafts/2025-08/.
// Steps that only report a validation error have no code here.

namespace {

// Infra's "strictly split" on ".": empty parts are kept
// (https://infra.spec.whatwg.org/#strictly-split).
std::vector<std::string_view> split_on_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// The IPv4 number parser. Values past 2^32 are clamped, which is enough for the range checks
// that follow and avoids overflow on long digit strings.
// §3.5 "Host parsing", https://url.spec.whatwg.org/#ipv4-number-parser. The flag of step 2 only
// feeds a validation error, so only the number is returned.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  // Step 1.
  if (input.empty()) return std::nullopt;
  // Step 3.
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // Step 4.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // Step 5.
    input.remove_prefix(1);
    radix = 8;
  }
  // Step 6: a bare "0x" is zero.
  if (input.empty()) return 0;
  // Steps 7 and 8 in one pass: a digit outside the radix fails, the others make the value.
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(static_cast<unsigned char>(c))) {
      digit = static_cast<unsigned>(ascii_hex_value(static_cast<unsigned char>(c)));
    } else if (radix == 10 && is_ascii_digit(static_cast<unsigned char>(c))) {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    value = value * radix + digit;
    if (value > kClamp) value = kClamp;
  }
  // Step 9.
  return value;
}

// "Ends in a number": whether the last label makes the whole host an IPv4 address to parse.
// §3.5, https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // Step 1.
  std::vector<std::string_view> parts = split_on_dots(input);
  // Step 2: one trailing "." is allowed.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  // Step 3.
  const std::string_view last = parts.back();
  // Step 4: decimal digits, even invalid ones like "09", which the IPv4 parser then refuses.
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  // Steps 5 and 6.
  return parse_ipv4_number(last).has_value();
}

// §3.5, https://url.spec.whatwg.org/#concept-opaque-host-parser. Steps 1 and 4 share one pass:
// a forbidden host code point fails the whole host, so nothing encoded before it is kept.
// Steps 2 and 3 only report validation errors.
Result<Host> parse_opaque_host(std::string_view input) {
  const std::u32string code_points = utf8_decode(input);
  std::string out;
  for (char32_t c : code_points) {
    if (is_forbidden_host_code_point(c)) return fail("invalid host character");
    append_percent_encoded(out, c, PercentEncodeSet::C0Control);
  }
  Host host;
  host.kind = Host::Kind::Opaque;
  host.text = std::move(out);
  return host;
}

}  // namespace

// The IPv4 parser, https://url.spec.whatwg.org/#concept-ipv4-parser
Result<std::uint32_t> parse_ipv4(std::string_view input) {
  // Step 1.
  std::vector<std::string_view> parts = split_on_dots(input);
  // Step 2.2.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // Step 3.
  if (parts.size() > 4) return fail("invalid IPv4 address: too many parts");
  // Steps 4 and 5 (step 5.3 only reports hexadecimal and octal parts).
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address: non-numeric part");
    numbers.push_back(*number);
  }
  // Step 7: every part but the last is one byte (step 6 only reports).
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address: part out of range");
  }
  // Step 8: the last part fills the bytes that are left, 256^(5 - number of parts).
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address: part out of range");
  // Steps 9 to 12: the other parts take the high bytes, in order; i is the step's counter.
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  // Step 13.
  return static_cast<std::uint32_t>(ipv4);
}

// The IPv6 parser, https://url.spec.whatwg.org/#concept-ipv6-parser
Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  // Steps 1 to 4.
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : U'\0'; };
  auto eof = [&] { return pointer >= input.size(); };
  const auto invalid = [] { return fail("invalid IPv6 address"); };

  // Step 5: a leading "::". Step 5.1, then steps 5.2 and 5.3.
  if (at(pointer) == ':' && !eof()) {
    if (at(pointer + 1) != ':' || pointer + 1 >= input.size()) return invalid();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  // Step 6: one piece per turn.
  while (!eof()) {
    // Step 6.1.
    if (piece_index == 8) return invalid();
    // Step 6.2: "::" inside the address. Steps 6.2.1 and 6.2.2.
    if (at(pointer) == ':') {
      if (compress) return invalid();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // Steps 6.3 and 6.4: up to four hex digits.
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + static_cast<unsigned>(ascii_hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (!eof() && at(pointer) == '.') {
      // Step 6.5: the digits just read start an embedded IPv4 address, which fills the last
      // two pieces. Steps 6.5.1 to 6.5.4.
      if (length == 0) return invalid();
      pointer -= length;
      if (piece_index > 6) return invalid();
      int numbers_seen = 0;
      // Step 6.5.5.
      while (!eof()) {
        // Step 6.5.5.1.
        std::optional<unsigned> ipv4_piece;
        // Step 6.5.5.2: a "." between numbers, and at most four numbers.
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid();
          }
        }
        // Step 6.5.5.3.
        if (eof() || !is_ascii_digit(at(pointer))) return invalid();
        // Step 6.5.5.4: a decimal number without a leading zero, at most 255.
        while (!eof() && is_ascii_digit(at(pointer))) {
          // Step 6.5.5.4.1.
          const unsigned number = at(pointer) - '0';
          // Step 6.5.5.4.2.
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          // Steps 6.5.5.4.3 and 6.5.5.4.4.
          if (*ipv4_piece > 255) return invalid();
          ++pointer;
        }
        // Steps 6.5.5.5 to 6.5.5.7: two numbers make one piece.
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      // Steps 6.5.6 and 6.5.7.
      if (numbers_seen != 4) return invalid();
      break;
    } else if (!eof() && at(pointer) == ':') {
      // Step 6.6: a ":" must be followed by another piece.
      ++pointer;
      if (eof()) return invalid();
    } else if (!eof()) {
      // Step 6.7.
      return invalid();
    }
    // Steps 6.8 and 6.9.
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    // Step 7: move the pieces after "::" to the end, leaving zeros where "::" stood.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // Step 8.
    return invalid();
  }
  // Step 9.
  return address;
}

// The IPv4 serializer, https://url.spec.whatwg.org/#concept-ipv4-serializer. Step 3 prepends
// the bytes from the lowest; appending them from the highest gives the same text.
std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

// The IPv6 serializer, https://url.spec.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // Step 2, finding the compressed piece index
  // (https://url.spec.whatwg.org/#find-the-ipv6-address-compressed-piece-index) by whole runs:
  // the first longest run of two or more zero pieces is the one written as "::".
  std::optional<std::size_t> compress;
  std::size_t best_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_length) {
      best_length = j - i;
      compress = i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  // Steps 1 and 3.
  std::string out;
  bool ignore_zero = false;
  // Step 4.
  for (std::size_t i = 0; i < 8; ++i) {
    // Steps 4.1 and 4.2: the zero pieces of the compressed run are skipped.
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    // Step 4.3.
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    // Step 4.4: lower-case hex without leading zeros.
    const std::uint16_t piece = address[i];
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    // Step 4.5.
    if (i != 7) out.push_back(':');
  }
  // Step 5.
  return out;
}

// The host serializer (see host.h).
std::string Host::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
      // Step 1.
      return serialize_ipv4(ipv4);
    case Kind::Ipv6:
      // Step 2.
      return "[" + serialize_ipv6(ipv6) + "]";
    case Kind::Domain:
    case Kind::Opaque:
      // Step 3: domains and opaque hosts are written as they are stored, the empty host as "".
      return text;
    case Kind::Empty:
      return {};
  }
  return {};
}

// The host parser (see host.h). Step 3 only asserts: the callers never pass an empty input
// unless `is_opaque` is true.
Result<Host> parse_host(std::string_view input, bool is_opaque) {
  // Step 1: an IPv6 address in brackets. Step 1.1, then step 1.2.
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    auto address = parse_ipv6(utf8_decode(input.substr(1, input.size() - 2)));
    if (!address) return std::unexpected(address.error());
    Host host;
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  // Step 2.
  if (is_opaque) return parse_opaque_host(input);

  // Step 4. Percent-decoded bytes are read as UTF-8 with replacement, so a bad sequence becomes
  // U+FFFD, which IDNA then rejects.
  const std::string domain = utf8_encode(utf8_decode(percent_decode(input)));
  // Steps 5 and 6.
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::unexpected(ascii_domain.error());

  Host host;
  // Step 7.
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected(address.error());
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  // Step 8.
  host.kind = Host::Kind::Domain;
  host.text = std::move(*ascii_domain);
  return host;
}

}  // namespace orvel
