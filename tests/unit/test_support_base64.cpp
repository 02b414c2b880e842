#include "support/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

struct DecodeCase {
  const char* input;
  const char* decoded;  // nullptr when the input is refused
  const char* error;
};

TEST(Base64, DecodesPaddedStandardAlphabetAndNamesFaults) {
  const DecodeCase cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9vYg==", "foob", nullptr},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      // The padding must be there and fit the data.
      {"Zg", nullptr, "Invalid padding"},
      {"Zg=", nullptr, "Invalid padding"},
      {"Zm9=v", nullptr, "Invalid padding"},
      {"Zm8==", nullptr, "Invalid padding"},
      {"Zg===", nullptr, "Invalid padding"},
      {"====", nullptr, "Invalid padding"},
      {"Z===", nullptr, "Invalid padding"},
      // Symbols outside the alphabet, URL-safe ones and whitespace included.
      {"Zm9#", nullptr, "Invalid symbol 35, offset 3."},
      {"Zm-v", nullptr, "Invalid symbol 45, offset 2."},
      {"Zm9v\n", nullptr, "Invalid symbol 10, offset 4."},
      {"Zg==x", nullptr, "Invalid padding"},
      {"Zg==\n", nullptr, "Invalid symbol 10, offset 4."},
      // Bits that no byte uses in the last symbol would let two texts mean the same bytes.
      {"Zh==", nullptr, "Invalid last symbol 104, offset 1."},
      {"Zm9=", nullptr, "Invalid last symbol 57, offset 2."},
  };
  for (const auto& c : cases) {
    auto out = decode_base64(c.input);
    if (c.decoded != nullptr) {
      ASSERT_TRUE(out) << c.input << ": " << out.error().message;
      EXPECT_EQ(std::string(out->begin(), out->end()), c.decoded) << c.input;
    } else {
      ASSERT_FALSE(out) << c.input;
      EXPECT_EQ(out.error().message, c.error) << c.input;
    }
  }
}

}  // namespace
}  // namespace orvel
