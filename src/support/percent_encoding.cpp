#include "support/percent_encoding.h"

#include <cstdint>

#include "support/ascii.h"
#include "support/utf8.h"

namespace orvel {

// Percent-encoding and -decoding as the WHATWG URL Standard's §1.3 "Percent-encoded bytes"
// defines them. Step numbers are those of its August 2025 review draft,
// https://url.spec.whatwg.org/review-drafts/2025-08/, as in url.cpp.

namespace {

// https://url.spec.whatwg.org/#c0-control-percent-encode-set
bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }

// https://url.spec.whatwg.org/#query-percent-encode-set
bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

// https://url.spec.whatwg.org/#path-percent-encode-set
bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// https://url.spec.whatwg.org/#userinfo-percent-encode-set
bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

}  // namespace

bool in_percent_encode_set(char32_t c, PercentEncodeSet set) {
  switch (set) {
    case PercentEncodeSet::C0Control:
      return in_c0_control_set(c);
    case PercentEncodeSet::Fragment:
      // https://url.spec.whatwg.org/#fragment-percent-encode-set
      return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::Query:
      return in_query_set(c);
    case PercentEncodeSet::SpecialQuery:
      // https://url.spec.whatwg.org/#special-query-percent-encode-set
      return in_query_set(c) || c == '\'';
    case PercentEncodeSet::Path:
      return in_path_set(c);
    case PercentEncodeSet::Userinfo:
      return in_userinfo_set(c);
    case PercentEncodeSet::Component:
      // https://url.spec.whatwg.org/#component-percent-encode-set
      return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return true;
}

// UTF-8 percent-encoding a code point is "percent-encode after encoding" with UTF-8
// (https://url.spec.whatwg.org/#string-percent-encode-after-encoding). UTF-8 can encode every
// code point, so that algorithm's step 5 loop runs once and its step 5.4 never adds anything;
// what is left is step 5.3, byte by byte.
void append_percent_encoded(std::string& out, char32_t c, PercentEncodeSet set) {
  // Step 5.3.4: every set holds all code points above U+007E, so a code point outside the set
  // is ASCII, one byte that stands for itself.
  if (!in_percent_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  // Step 5.3.5, percent-encoding each byte (https://url.spec.whatwg.org/#percent-encode). The
  // bytes of a longer UTF-8 sequence are all above 0x7E, so every set holds them.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  utf8_append(bytes, c);
  for (unsigned char byte : bytes) {
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
}

// Percent-decoding a byte sequence, https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input) {
  // Step 1.
  std::string out;
  out.reserve(input.size());
  // Step 2.
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = ascii_hex_value(static_cast<unsigned char>(input[i + 1]));
      const int low = ascii_hex_value(static_cast<unsigned char>(input[i + 2]));
      if (high >= 0 && low >= 0) {
        // Step 2.3: the byte the two hex digits spell, which are then skipped.
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    // Steps 2.1 and 2.2: any other byte, a "%" without two hex digits after it included.
    out.push_back(input[i]);
  }
  // Step 3.
  return out;
}

}  // namespace orvel
