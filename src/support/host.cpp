#include "support/host.h"

#include <optional>
#include <vector>

#include "support/idna.h"
#include "support/percent_encoding.h"
#include "support/utf8.h"

namespace orvel {

namespace {

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }

bool is_ascii_hex_digit(char32_t c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned hex_value(char32_t c) {
  if (is_ascii_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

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
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  constexpr std::uint64_t kClamp = std::uint64_t{1} << 33;
  std::uint64_t value = 0;
  for (char c : input) {
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(static_cast<unsigned char>(c))) {
      digit = hex_value(static_cast<unsigned char>(c));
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
  return value;
}

// "Ends in a number": whether the last label makes the whole host an IPv4 address to parse.
bool ends_in_a_number(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool all_digits = true;
    for (char c : last) all_digits = all_digits && is_ascii_digit(static_cast<unsigned char>(c));
    if (all_digits) return true;
  }
  return parse_ipv4_number(last).has_value();
}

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

Result<std::uint32_t> parse_ipv4(std::string_view input) {
  std::vector<std::string_view> parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address: too many parts");
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid IPv4 address: non-numeric part");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address: part out of range");
  }
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address: part out of range");
  std::uint64_t ipv4 = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(ipv4);
}

Result<std::array<std::uint16_t, 8>> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t i) -> char32_t { return i < input.size() ? input[i] : U'\0'; };
  auto eof = [&] { return pointer >= input.size(); };
  const auto invalid = [] { return fail("invalid IPv6 address"); };

  if (at(pointer) == ':' && !eof()) {
    if (at(pointer + 1) != ':' || pointer + 1 >= input.size()) return invalid();
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }
  while (!eof()) {
    if (piece_index == 8) return invalid();
    if (at(pointer) == ':') {
      if (compress) return invalid();
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && !eof() && is_ascii_hex_digit(at(pointer))) {
      value = value * 0x10 + hex_value(at(pointer));
      ++pointer;
      ++length;
    }
    if (!eof() && at(pointer) == '.') {
      if (length == 0) return invalid();
      pointer -= length;
      if (piece_index > 6) return invalid();
      int numbers_seen = 0;
      while (!eof()) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid();
          }
        }
        if (eof() || !is_ascii_digit(at(pointer))) return invalid();
        while (!eof() && is_ascii_digit(at(pointer))) {
          const unsigned number = at(pointer) - '0';
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid();
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid();
          ++pointer;
        }
        address[piece_index] =
            static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid();
      break;
    } else if (!eof() && at(pointer) == ':') {
      ++pointer;
      if (eof()) return invalid();
    } else if (!eof()) {
      return invalid();
    }
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }
  if (compress) {
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid();
  }
  return address;
}

std::string serialize_ipv4(std::uint32_t address) {
  std::string out;
  for (int i = 3; i >= 0; --i) {
    out += std::to_string((address >> (8 * i)) & 0xFF);
    if (i != 0) out.push_back('.');
  }
  return out;
}

std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is the one written as "::".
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
  std::string out;
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (compress == i) {
      out += (i == 0) ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    const std::uint16_t piece = address[i];
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      if (leading && digit == 0 && shift != 0) continue;
      leading = false;
      out.push_back(kHex[digit]);
    }
    if (i != 7) out.push_back(':');
  }
  return out;
}

std::string Host::serialize() const {
  switch (kind) {
    case Kind::Ipv4:
      return serialize_ipv4(ipv4);
    case Kind::Ipv6:
      return "[" + serialize_ipv6(ipv6) + "]";
    case Kind::Domain:
    case Kind::Opaque:
      return text;
    case Kind::Empty:
      return {};
  }
  return {};
}

Result<Host> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    auto address = parse_ipv6(utf8_decode(input.substr(1, input.size() - 2)));
    if (!address) return std::unexpected(address.error());
    Host host;
    host.kind = Host::Kind::Ipv6;
    host.ipv6 = *address;
    return host;
  }
  if (is_opaque) return parse_opaque_host(input);

  // Percent-decoded bytes are read as UTF-8 with replacement, so a bad sequence becomes
  // U+FFFD, which IDNA then rejects.
  const std::string domain = utf8_encode(utf8_decode(percent_decode(input)));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::unexpected(ascii_domain.error());

  Host host;
  if (ends_in_a_number(*ascii_domain)) {
    auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::unexpected(address.error());
    host.kind = Host::Kind::Ipv4;
    host.ipv4 = *address;
    return host;
  }
  host.kind = Host::Kind::Domain;
  host.text = std::move(*ascii_domain);
  return host;
}

}  // namespace orvel
