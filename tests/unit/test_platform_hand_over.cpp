/*
 * Tests the message that carries a working directory and arguments as bytes, and the UTF-8 repair
 * that its decoded text must agree with. Tables fix the repair and the exact byte layout, and each
 * message in the layout table is also decoded back to the same value. Random and truncated bytes
 * then check that decoding gives either nothing or valid UTF-8. The last test shrinks a message to
 * a size limit and checks that the result still decodes.
 */
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/hand_over.h"
#include "support/utf8.h"

namespace orvel {
namespace {

using namespace std::string_literals;

struct LossyCase {
  const char* name;
  std::string bytes;
  std::string text;
};

// U+FFFD in UTF-8. It must stay above the table, whose strings are built from it: objects in one
// source file are initialised in the order they are defined.
const std::string R = "\xEF\xBF\xBD";

// Each maximal subpart of an ill-formed sequence is one U+FFFD.
const LossyCase kLossyCases[] = {
    {"empty", "", ""},
    {"ascii", "hello/world", "hello/world"},
    {"valid multibyte", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"lone continuation", "a\x80z", "a" + R + "z"},
    {"two continuations", "\x80\xBF", R + R},
    {"bad lead bytes", "\xC0\xC1\xF5\xFF", R + R + R + R},
    {"overlong two bytes", "\xC0\xAF", R + R},
    {"overlong three bytes", "\xE0\x80\xAF", R + R + R},
    {"truncated two bytes", "\xC3(", R + "("},
    {"truncated three bytes at end", "x\xE2\x82", "x" + R},
    {"truncated four bytes at end", "\xF0\x9F\x98", R},
    {"truncated then valid", "\xE2\x82\xC3\xA9", R + "\xC3\xA9"},
    {"surrogate", "\xED\xA0\x80", R + R + R},
    {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
    {"largest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"zero byte kept", "a\0b"s, "a\0b"s},
    {"lead byte then ascii",
     "\xF0"
     "abc",
     R + "abc"},
    {"latin-1 word", "na\xEFve", "na" + R + "ve"},
};

// A subpart lasts as long as its bytes could still begin a valid sequence. E2 82 could, so E2 82
// C3 A9 gives one U+FFFD and then the intact C3 A9; A0 cannot follow ED, so ED A0 80 gives three.
TEST(Utf8Lossy, ReplacesMaximalSubparts) {
  for (const LossyCase& c : kLossyCases) {
    EXPECT_EQ(utf8_lossy(c.bytes), c.text) << c.name;
  }
}

// Two zero bytes end the directory and a single one stands between arguments, with none after the
// last. A trailing zero therefore means a last argument that is empty, and in "/\0\0\0x" the third
// zero ends an empty first argument.
TEST(HandOverMessage, EncodesWorkingDirectoryThenArguments) {
  const struct {
    HandOver hand_over;
    std::string bytes;
  } cases[] = {
      {{"/home/u", {"/usr/bin/orvel"}}, "/home/u\0\0/usr/bin/orvel"s},
      {{"/home/u", {"orvel", "a b", "--x"}}, "/home/u\0\0orvel\0a b\0--x"s},
      {{"", {"orvel"}}, "\0\0orvel"s},
      {{"/", {"orvel", ""}}, "/\0\0orvel\0"s},
      {{"/", {"", "x"}}, "/\0\0\0x"s},
      {{"/d", {"orvel", "", ""}}, "/d\0\0orvel\0\0"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_hand_over(c.hand_over), c.bytes);
    const std::optional<HandOver> decoded = decode_hand_over(c.bytes);
    ASSERT_TRUE(decoded.has_value()) << c.bytes;
    EXPECT_EQ(*decoded, c.hand_over);
  }
}

TEST(HandOverMessage, DecodeReplacesIllFormedUtf8) {
  // The zero byte after the cut sequence E2 82 still separates the arguments; the repair does not
  // swallow it.
  const std::optional<HandOver> decoded =
      decode_hand_over("/tmp/\xFF\0\0orvel\0a\xE2\x82\0\xED\xA0\x80"s);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->working_directory, "/tmp/" + R);
  EXPECT_EQ(decoded->args, (std::vector<std::string>{"orvel", "a" + R, R + R + R}));
}

TEST(HandOverMessage, DecodeOfMessagesWithoutSeparatorIsNothing) {
  EXPECT_FALSE(decode_hand_over("").has_value());
  EXPECT_FALSE(decode_hand_over("/home/u").has_value());
  EXPECT_FALSE(decode_hand_over("/home/u\0orvel"s).has_value());
  // The separator is the first pair of zero bytes, wherever the message is cut.
  const std::optional<HandOver> just_cwd = decode_hand_over("/home/u\0\0"s);
  ASSERT_TRUE(just_cwd.has_value());
  EXPECT_EQ(just_cwd->working_directory, "/home/u");
  // Nothing after the separator reads as one empty argument, not as an empty list.
  EXPECT_EQ(just_cwd->args, std::vector<std::string>{""});
}

TEST(HandOverMessage, DecodeSurvivesRandomAndTruncatedBytes) {
  std::mt19937 random(20261216);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> small(0, 3);
  const std::string valid = encode_hand_over({"/home/u/d\xC3\xA9", {"orvel", "x", "\xE2\x82\xAC"}});
  for (int round = 0; round < 1000; ++round) {
    std::string bytes;
    const std::size_t length = static_cast<std::size_t>(byte(random)) * (round % 4 + 1);
    for (std::size_t i = 0; i < length; ++i) {
      // Plenty of zero bytes and lead bytes, so separators and cut sequences are frequent.
      bytes.push_back(small(random) == 0 ? '\0' : static_cast<char>(byte(random)));
    }
    const std::optional<HandOver> decoded = decode_hand_over(bytes);
    if (decoded) {
      // Whatever comes out is valid UTF-8: converting it again changes nothing.
      bool valid_utf8 = utf8_lossy(decoded->working_directory) == decoded->working_directory;
      for (const std::string& arg : decoded->args) valid_utf8 &= utf8_lossy(arg) == arg;
      EXPECT_TRUE(valid_utf8) << "round " << round;
    }
    const std::string cut = valid.substr(0, static_cast<std::size_t>(round) % (valid.size() + 1));
    const std::optional<HandOver> truncated = decode_hand_over(cut);
    // The directory takes 11 bytes and the separator 2, so a cut of 13 bytes or more decodes, even
    // one that ends inside an argument; at 12 only one zero byte is there.
    EXPECT_EQ(truncated.has_value(), cut.size() >= 13) << cut.size();
  }
}

TEST(HandOverMessage, FitKeepsWhatFitsAndDropsTheRest) {
  const std::string big(300, 'x');
  // Encoded this takes 7 + 2 + 10 + 1 + 300 + 1 + 300 = 621 bytes. At a limit of 620 both long
  // arguments go together, which leaves 19; at 12 the separator and program path just fit.
  const HandOver full{"/home/u", {"/opt/orvel", big, big}};
  const std::size_t full_size = encode_hand_over(full).size();
  struct Case {
    std::size_t limit;
    HandOver expected;
  };
  const Case cases[] = {
      {full_size, full},                                     // fits exactly: unchanged
      {full_size - 1, HandOver{"/home/u", {"/opt/orvel"}}},  // arguments dropped
      {12, HandOver{"", {"/opt/orvel"}}},                    // then the directory
      {4, HandOver{"", {}}},                                 // then the program path
  };
  for (const Case& c : cases) {
    const HandOver fitted = fit_hand_over(full, c.limit);
    EXPECT_EQ(fitted, c.expected) << "limit " << c.limit;
    // The separator alone takes 2 bytes, so no readable message can be smaller.
    EXPECT_LE(encode_hand_over(fitted).size(), std::max<std::size_t>(c.limit, 2));
    // What is sent is still a hand-over the listener reads.
    EXPECT_TRUE(decode_hand_over(encode_hand_over(fitted)).has_value());
  }
}

}  // namespace
}  // namespace orvel
