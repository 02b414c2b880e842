#include "support/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

const std::string kReplacement = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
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

TEST(Utf8, ValidatesAndReplacesByTheTable) {
  for (const Utf8Case& c : kCases) {
    EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.name;
    EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.name;
    // The lossy form is always valid, and valid text passes through unchanged.
    EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.bytes))) << c.name;
    if (c.valid) {
      EXPECT_EQ(utf8_lossy(c.bytes), c.bytes) << c.name;
    }
  }
}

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
    if (c.length != 0) {
      EXPECT_EQ(code_point, c.code_point) << c.bytes;
    }
  }
}

}  // namespace
}  // namespace orvel
