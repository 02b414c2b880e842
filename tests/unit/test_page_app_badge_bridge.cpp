/*
 * Checks the way from a page's badge command to the badge that gets shown. The table hands JSON
 * text straight to decode_app_badge_arguments and compares either the decoded kind and count or
 * the exact refusal text. The handler tests wrap the same decoding in a CommandHandler whose sink
 * records badges, so they also show that a refused command never reaches the sink.
 */
#include "page/app_badge_bridge.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel {
namespace {

// What the command's argument becomes: a badge, or the text the page's promise rejects with.
struct ArgumentCase {
  std::string json;
  std::optional<AppBadge> badge;  // none: refused
  // Compared only when badge is empty; the accepted rows leave it blank.
  std::string error;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ArgumentCase. A failing case is then named by its JSON.
void PrintTo(const ArgumentCase& c, std::ostream* os) { *os << c.json; }

class BadgeArguments : public testing::TestWithParam<ArgumentCase> {};

TEST_P(BadgeArguments, DecodeOrRefuse) {
  const ArgumentCase& c = GetParam();
  const Result<AppBadge> decoded = decode_app_badge_arguments(c.json);
  if (c.badge) {
    // ASSERT leaves the test here on a refusal, because the lines below read through decoded and
    // need a value.
    ASSERT_TRUE(decoded.has_value()) << c.json << ": " << decoded.error().message;
    EXPECT_EQ(decoded->kind, c.badge->kind) << c.json;
    EXPECT_EQ(decoded->count, c.badge->count) << c.json;
  } else {
    ASSERT_FALSE(decoded.has_value()) << c.json;
    EXPECT_EQ(decoded.error().message, c.error) << c.json;
  }
}

// The spelling decides, not the value: 3.0 and 1e21 are refused with this text although both are
// whole numbers.
const std::string kNotWhole = "invalid badge: the count must be a whole number";

// The largest accepted count is 9007199254740991, which is 2^53 - 1; one more is already too
// large. The rows with the 64-bit extremes check that such numbers still get the range or sign
// message and not the one about whole numbers.
INSTANTIATE_TEST_SUITE_P(
    Table, BadgeArguments,
    testing::Values(
        // setAppBadge(3), setAppBadge(0) and clearAppBadge(), setAppBadge() with no count.
        ArgumentCase{R"({"count":3})", AppBadge::counting(3), ""},
        ArgumentCase{R"({"count":0})", AppBadge::none(), ""},
        ArgumentCase{R"({})", AppBadge::mark(), ""},
        // "-0" is zero however it is written.
        ArgumentCase{R"({"count":-0})", AppBadge::none(), ""},
        ArgumentCase{R"({"count":1})", AppBadge::counting(1), ""},
        ArgumentCase{R"({"count":9007199254740991})", AppBadge::counting(9007199254740991ULL), ""},
        // Keys besides the count are not read.
        ArgumentCase{R"({"count":5,"other":"x"})", AppBadge::counting(5), ""},
        // Whatever reaches the channel without the page script's check.
        ArgumentCase{R"({"count":9007199254740992})", std::nullopt,
                     "invalid badge: the count is too large"},
        ArgumentCase{R"({"count":18446744073709551615})", std::nullopt,
                     "invalid badge: the count is too large"},
        ArgumentCase{R"({"count":-1})", std::nullopt, "invalid badge: the count is negative"},
        ArgumentCase{R"({"count":-9223372036854775808})", std::nullopt,
                     "invalid badge: the count is negative"},
        ArgumentCase{R"({"count":1.5})", std::nullopt, kNotWhole},
        ArgumentCase{R"({"count":3.0})", std::nullopt, kNotWhole},
        ArgumentCase{R"({"count":1e21})", std::nullopt, kNotWhole},
        ArgumentCase{R"({"count":"3"})", std::nullopt, kNotWhole},
        // NaN and Infinity are written as null.
        ArgumentCase{R"({"count":null})", std::nullopt, kNotWhole},
        ArgumentCase{R"({"count":true})", std::nullopt, kNotWhole},
        ArgumentCase{R"({"count":[3]})", std::nullopt, kNotWhole},
        ArgumentCase{R"({"count":{}})", std::nullopt, kNotWhole},
        ArgumentCase{R"([3])", std::nullopt, "invalid badge: expected an object"},
        ArgumentCase{R"(3)", std::nullopt, "invalid badge: expected an object"},
        ArgumentCase{R"({"count":)", std::nullopt, "invalid badge: not valid JSON"},
        ArgumentCase{"", std::nullopt, "invalid badge: not valid JSON"}));

TEST(SetAppBadgeHandler, ShowsOnlyWhatDecodes) {
  std::vector<AppBadge> shown;
  const CommandHandler handler = make_set_app_badge_handler(
      [&shown](const AppHandle&, const AppBadge& badge) { shown.push_back(badge); });
  // An empty handle is enough, since the sink ignores it.
  const AppHandle app(nullptr);
  PageCommand command;
  command.name = SET_APP_BADGE_COMMAND;

  command.payload_json = R"({"count":7})";
  const Result<std::string> set = handler(app, command);
  ASSERT_TRUE(set.has_value()) << set.error().message;
  // Success is answered with the JSON text null, not with an empty string.
  EXPECT_EQ(*set, "null");

  command.payload_json = R"({"count":-1})";
  const Result<std::string> refused = handler(app, command);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "invalid badge: the count is negative");

  command.payload_json = R"({})";
  ASSERT_TRUE(handler(app, command).has_value());

  // The refused -1 left no entry between the two accepted commands, and {} arrived as a mark, not
  // as a count of zero.
  EXPECT_EQ(shown, (std::vector<AppBadge>{AppBadge::counting(7), AppBadge::mark()}));
}

TEST(SetAppBadgeHandler, RefusesAPayloadPastTheLimitsBeforeReadingIt) {
  int shown = 0;
  const CommandHandler handler =
      make_set_app_badge_handler([&shown](const AppHandle&, const AppBadge&) { ++shown; });
  PageCommand command;
  command.name = SET_APP_BADGE_COMMAND;
  // The object plus 100 arrays nest 101 levels deep, past the 64 allowed. The count of 3 is valid
  // and other keys are ignored, so nothing but the nesting can cause the refusal.
  command.payload_json = R"({"count":3,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
  const Result<std::string> answer = handler(AppHandle(nullptr), command);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error().message,
            "page command refused: the payload is nested deeper than 64 levels");
  EXPECT_EQ(shown, 0);
}

}  // namespace
}  // namespace orvel
