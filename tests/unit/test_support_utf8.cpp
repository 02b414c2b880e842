/*
 * Checks UTF-8 validation, lossy repair, decoding of a single sequence, and the filter for text
 * shown to users. The first table drives the validator and the repair together, so each row fixes
 * both answers for the same bytes. The display filter combines two effects: invalid bytes become
 * replacement characters, while valid but invisible control characters disappear. Its last checks
 * probe the character classification directly at the edges of its ranges.
 */
#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace orvel {
namespace {

// The UTF-8 form of U+FFFD. It has to stay above kCases, whose rows are built from it at start-up
// in order of definition.
const std::string kReplacement = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  // A std::string with an explicit length can hold a NUL; built from a bare literal, "a\0b" would
  // end after the "a".
  std::string bytes;
  bool valid;
  std::string lossy;  // what utf8_lossy makes of the bytes
};

// One table for the validator and the lossy conversion, so the two cannot disagree.
const Utf8Case kCases[] = {
    {"empty", "", true, ""},
    {"ASCII with NUL", std::string("a\0b", 3), true, std::string("a\0b", 3)},
    {"two-byte e acute", "\xC3\xA9", true, "\xC3\xA9"},
    {"three-byte euro", "\xE2\x82\xAC", true, "\xE2\x82\xAC"},
    {"four-byte emoji", "\xF0\x9F\x98\x80", true, "\xF0\x9F\x98\x80"},
    {"last code point", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
    {"lone continuation", "\x80", false, kReplacement},
    {"overlong slash", "\xC0\xAF", false, kReplacement + kReplacement},
    {"overlong three-byte", "\xE0\x80\xAF", false, kReplacement + kReplacement + kReplacement},
    {"encoded surrogate", "\xED\xA0\x80", false, kReplacement + kReplacement + kReplacement},
    {"past U+10FFFF", "\xF4\x90\x80\x80", false,
     kReplacement + kReplacement + kReplacement + kReplacement},
    {"lead byte F5", "\xF5\x80\x80\x80", false,
     kReplacement + kReplacement + kReplacement + kReplacement},
    {"truncated euro at the end", "a\xE2\x82", false, "a" + kReplacement},
    {"truncated euro before ASCII",
     "\xE2\x82"
     "A",
     false, kReplacement + "A"},
    {"truncated four-byte", "\xF0\x9F\x98", false, kReplacement},
    {"FF byte", "x\xFFy", false, "x" + kReplacement + "y"},
};

// The number of replacement characters is part of the contract. A sequence that starts correctly
// but is cut off gives one for all its bytes: E2 82 becomes a single U+FFFD. Bytes that can never
// belong together give one each: 80 may not follow E0, so E0 80 AF becomes three.
TEST(Utf8, ValidatesAndReplacesByTheTable) {
  for (const Utf8Case& c : kCases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
    // The lossy form is always valid, and valid text passes through unchanged.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes))) << c.name;
    // This also guards the table itself: a row marked valid whose last column differs from its
    // bytes cannot pass both comparisons.
    if (c.valid) {
      EXPECT_EQ(utf8_lossy(c.bytes), c.bytes) << c.name;
    }
  }
}

// The offset counts bytes, not characters: in "x\xC3\xA9" the accented letter starts at 1 and is 2
// bytes long. Length 0 means that no complete, valid sequence starts there. ED BF BF has the shape
// of a three-byte sequence but would decode to U+DFFF, a surrogate, so it also gives 0.
TEST(Utf8, SequenceLengthGivesTheCodePointOrZero) {
  struct Case {
    std::string bytes;
    std::size_t at;
    std::size_t length;
    char32_t code_point;
  };
  const Case cases[] = {
      {"A", 0, 1, U'A'},
      {"x\xC3\xA9", 1, 2, U'\u00E9'},
      {"\xE2\x82\xAC", 0, 3, U'\u20AC'},
      {"\xF0\x9F\x98\x80", 0, 4, U'\U0001F600'},
      {"\xE2\x82\xAC", 1, 0, 0},  // in the middle of a sequence
      {"\xE2\x82", 0, 0, 0},      // cut off
      {"\xED\xBF\xBF", 0, 0, 0},  // surrogate
  };
  for (const Case& c : cases) {
    char32_t code_point = 0;
    const std::size_t length = utf8_sequence_length(c.bytes, c.at, code_point);
    EXPECT_EQ(length, c.length) << c.bytes << " at " << c.at;
    // The code point is compared only on success; what the function leaves in it after returning 0
    // is not fixed by this test.
    if (c.length != 0) {
      EXPECT_EQ(code_point, c.code_point) << c.bytes;
    }
  }
}

// Names and messages shown to the user: valid UTF-8 without anything that hides or reorders
// text. Every invisible control is checked both alone and between two letters.
TEST(Utf8, DisplayTextKeepsWhatShowsAndDropsInvisibleControls) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string shown;
  };
  // Written as code points (\u takes exactly four digits), raw bytes apart.
  const auto u = [](std::u32string_view text) { return utf8_encode(text); };
  // U+0085 encoded as a character is valid and is dropped, but the raw byte 0x85 is invalid and
  // becomes U+FFFD. In the C0 row the length 14 keeps the NUL and everything after it; only the
  // ESC byte of the colour code goes, so "[31m" remains as plain text. The literals around \x85
  // and \xAF are split because a following "b" would be read as a hex digit.
  const Case cases[] = {
      {"ordinary", "report 2025.pdf", "report 2025.pdf"},
      {"accents and CJK", u(U"R\u00E9sum\u00E9 \u65E5\u672C.txt"),
       u(U"R\u00E9sum\u00E9 \u65E5\u672C.txt")},
      {"emoji", u(U"\U0001F600.png"), u(U"\U0001F600.png")},
      {"right-to-left override", u(U"invoice\u202Efdp.exe"), "invoicefdp.exe"},
      {"isolates and marks", u(U"a\u2066b\u2069c\u200Ed\u200Fe\u061Cf\u202Ag\u202Ch"), "abcdefgh"},
      {"C1 control as a character", u(U"a\u0085b\u009Fc"), "abc"},
      {"C1 control as a raw byte", std::string("a\x85") + "b", "a" + kReplacement + "b"},
      {"C0 controls and DEL", std::string("a\0b\tc\nd\x1B[31me\x7F", 14), "abcd[31me"},
      {"zero-width characters", u(U"a\u200Bb\u200Cc\u200Dd\uFEFFe\u2060f\u2064g"), "abcdefg"},
      {"soft hyphen and tag characters", u(U"a\u00ADb\U000E0001c\U000E0041d"), "abcd"},
      {"line and paragraph separators", u(U"a\u2028b\u2029c"), "abc"},
      {"invalid bytes", std::string("a\xFF\xC0\xAF") + "b\xE2\x82",
       "a" + kReplacement + kReplacement + kReplacement + "b" + kReplacement},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utf8_display_text(c.bytes), c.shown) << c.name;
    EXPECT_TRUE(is_valid_utf8(utf8_display_text(c.bytes))) << c.name;
  }
  // The neighbours of the ranges stay: only the controls themselves go.
  const char32_t kept[] = {U' ',   U'~',   0xA0,   0xAE,   0x05FF, 0x0606, 0x200A, 0x2010, 0x2027,
                           0x202F, 0x205F, 0x2065, 0x2070, 0xFEFE, 0xFF00, 0xFFFC, 0xFFFD};
  // The cast makes the failure message print a hexadecimal number, as char32_t has no usable
  // stream output of its own.
  for (char32_t c : kept)
    EXPECT_FALSE(is_invisible_control(c)) << std::hex << static_cast<unsigned>(c);
  // These are mostly the first and last members of ranges. Together with the kept list they pin
  // the edges: 0x2064 and 0x2066 are dropped while 0x2065 between them stays, so the two ranges
  // must not be merged.
  const char32_t dropped[] = {0x00,   0x1F,   0x7F,   0x80,   0x9F,   0xAD,    0x0600, 0x0605,
                              0x061C, 0x180E, 0x200B, 0x200F, 0x2028, 0x202E,  0x2060, 0x2064,
                              0x2066, 0x206F, 0xFEFF, 0xFFF9, 0xFFFB, 0xE0001, 0xE007F};
  for (char32_t c : dropped)
    EXPECT_TRUE(is_invisible_control(c)) << std::hex << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace orvel
