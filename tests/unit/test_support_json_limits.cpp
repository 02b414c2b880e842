/*
 * Checks the two limits put on a JSON payload before it is used: its size in bytes and how deep
 * its brackets nest. The depth comes from a scan of the text, not from a parser, so broken JSON
 * gets an answer too.
 */
#include "support/json_limits.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

// nested(2) gives "[[]]".
std::string nested(std::size_t levels, char open = '[', char close = ']') {
  return std::string(levels, open) + std::string(levels, close);
}

TEST(JsonNestingDepth, CountsOnlyStructuralBrackets) {
  struct Case {
    std::string text;
    std::size_t depth;
  };
  // In the fifth text the brackets open as { [ { [, which makes 4. Closing brackets with nothing
  // open do not push the count below zero, so "]]]]][" still reaches 1.
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"42", 0},
           {"[]", 1},
           {"{}", 1},
           {R"({"a":[1,{"b":[]}]})", 4},
           {R"(["[[[[", "{{{{"])", 1},
           // An escaped quote does not end the string; an escaped backslash does not escape
           // the quote after it.
           {R"(["\"[[[", "x"])", 1},
           {R"(["\\", [[]]])", 3},
           // Text that is not JSON still gets a bounded, safe answer.
           {"]]]]][", 1},
           {"\"[[[[", 0},
       }) {
    EXPECT_EQ(json_nesting_depth(c.text, 1000), c.depth) << c.text;
  }
}

TEST(JsonNestingDepth, StopsOnceTheLimitIsPassed) {
  const std::string deep = nested(200000);
  // The scan ends one past the limit, at 64 + 1, which is enough to know that it was passed.
  EXPECT_EQ(json_nesting_depth(deep, 64), 65u);
  EXPECT_EQ(json_nesting_depth(deep, 1000000), 200000u);
}

TEST(JsonLimits, AcceptsUpToTheLimits) {
  EXPECT_TRUE(check_json_limits(nested(MAX_JSON_DEPTH)).has_value());
  EXPECT_TRUE(check_json_limits(nested(MAX_JSON_DEPTH / 2, '{', '}') + "").has_value());
  // The two quotes count as well, so this is exactly the largest size allowed.
  std::string large = "\"" + std::string(MAX_JSON_PAYLOAD_BYTES - 2, 'x') + "\"";
  EXPECT_TRUE(check_json_limits(large).has_value());
}

TEST(JsonLimits, RefusesLargerOrDeeper) {
  EXPECT_EQ(check_json_limits(nested(MAX_JSON_DEPTH + 1)).error().message,
            "page command refused: the payload is nested deeper than 64 levels");
  EXPECT_EQ(check_json_limits(R"({"options":{"extra":)" + nested(200000) + "}}").error().message,
            "page command refused: the payload is nested deeper than 64 levels");
  // One byte over the limit.
  const std::string large = "\"" + std::string(MAX_JSON_PAYLOAD_BYTES - 1, 'x') + "\"";
  EXPECT_EQ(check_json_limits(large).error().message,
            "page command refused: the payload is larger than 1048576 bytes");
  EXPECT_EQ(check_json_limits(std::string(2 * 1024 * 1024, ' ')).error().message,
            "page command refused: the payload is larger than 1048576 bytes");
}

}  // namespace
}  // namespace orvel
