/*
 * Converts between UTF-8 bytes and code points, and filters text for display. Decoding and
 * validation share one strict check of the sequence at a given index, which answers 0 for bad
 * bytes; the decoder then asks a second function how far to skip, while validation stops there.
 * Lossy conversion and display text both decode first and encode again, so their output is
 * well-formed whatever the input. The two functions that classify lead bytes must keep the same
 * ranges, or the decoder would skip a different span than the one the check rejected.
 */
#include "support/utf8.h"

#include <cstdint>
#include <utility>

namespace orvel {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Follows the Unicode table of well-formed byte sequences so overlong forms and surrogates fail.
std::size_t well_formed_length(std::string_view s, std::size_t i, char32_t& out) {
  // Plain char may be signed, so without the cast a byte such as 0xE2 could compare as negative
  // and miss every range below.
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 < 0x80) {
    out = b0;
    return 1;
  } else if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
    out = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    out = b0 & 0x0F;
    // The second byte's range is narrowed for four lead bytes. E0 9F BF would spell U+07FF, which
    // fits in two bytes, and ED A0 80 would spell the surrogate U+D800.
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    out = b0 & 0x07;
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes; F4 90 80 80 would spell U+110000,
    // past the last code point.
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // `out` already holds the lead byte's bits here, so callers must ignore it when the result is 0.
  if (i + length > s.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const std::uint8_t b = byte(i + k);
    if (b < low || b > high) return 0;
    // The narrowed range holds for the second byte only; later ones take the full 80 to BF.
    low = 0x80;
    high = 0xBF;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    out = (out << 6) | (b & 0x3F);
  }
  return length;
}

// How many bytes one ill-formed sequence spans: the longest prefix that could still have begun
// a well-formed sequence, at least one byte ("maximal subpart" replacement).
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t b0 = byte(i);
  std::size_t length = 0;
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    if (b0 == 0xE0) low = 0xA0;
    if (b0 == 0xED) high = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) low = 0x90;
    if (b0 == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  // Starting at 1 guarantees progress. F0 9F 98 followed by "A" gives 3 and leaves the "A" to be
  // decoded; ED A0 gives 1, as A0 is above 9F.
  std::size_t k = 1;
  while (k < length && i + k < s.size()) {
    const std::uint8_t b = byte(i + k);
    if (b < low || b > high) break;
    low = 0x80;
    high = 0xBF;
    ++k;
  }
  return k;
}

}  // namespace

// `i` must be below bytes.size(), because the lead byte is read before any length check.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, char32_t& code_point) {
  return well_formed_length(bytes, i, code_point);
}

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  char32_t ignored = 0;
  while (i < bytes.size()) {
    const std::size_t n = well_formed_length(bytes, i, ignored);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// The URL parser's decoder already follows the Encoding Standard; one decoder serves both.
std::string utf8_lossy(std::string_view bytes) { return utf8_encode(utf8_decode(bytes)); }

bool is_invisible_control(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  // General category Cf of Unicode 15.1 in ascending ranges; the separators U+2028 and U+2029
  // share one with the bidirectional embeddings that follow them.
  static constexpr std::pair<char32_t, char32_t> kFormat[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (const auto& [first, last] : kFormat) {
    // Stopping early relies on the table staying sorted; an entry out of order could be missed.
    if (c < first) return false;
    if (c <= last) return true;
  }
  return false;
}

std::string utf8_display_text(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char32_t c : utf8_decode(bytes)) {
    // U+FFFD is not in the table, so replaced bytes stay visible.
    if (!is_invisible_control(c)) utf8_append(out, c);
  }
  return out;
}

std::u32string utf8_decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c = 0;
    const std::size_t n = well_formed_length(bytes, i, c);
    if (n == 0) {
      out.push_back(kReplacement);
      i += ill_formed_length(bytes, i);
    } else {
      out.push_back(c);
      i += n;
    }
  }
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  // Replacing before the length is chosen makes a bad value come out as the three bytes EF BF BD.
  if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacement;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string utf8_encode(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) utf8_append(out, c);
  return out;
}

}  // namespace orvel
