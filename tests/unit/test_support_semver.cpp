#include "support/semver.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

struct OrderCase {
  const char* announced;
  bool newer_than_running;
};

// The running release is 0.1.2; semantic order, not text order, decides.
TEST(SemVerOrder, AgainstRunningRelease) {
  const SemVer running = *parse_semver("0.1.2");
  const OrderCase cases[] = {
      {"0.1.10", true},      {"0.1.3-beta.1", true}, {"0.1.2", false}, {"0.1.1", false},
      {"0.1.2-rc.1", false}, {"0.1.2+7", true},      {"1.0.0", true},  {"0.0.9", false},
      {"v0.2.0", true},      {"vv0.2.0", true},
  };
  for (const auto& c : cases) {
    auto v = parse_semver(c.announced);
    ASSERT_TRUE(v) << c.announced << ": " << v.error().message;
    EXPECT_EQ(*v > running, c.newer_than_running) << c.announced;
  }
}

TEST(SemVerOrder, PreReleaseAndBuildRules) {
  const char* ascending[] = {
      "1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",
      "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",       "1.0.0",
      "1.0.0+1",      "1.0.0+01",      "1.0.0+2",          "1.0.0+2.a",
      "1.0.0+10",     "1.0.0+a",       "1.0.0+b.1",
  };
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]);
    auto b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a && b);
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_NE(*a, *b);
  }
}

TEST(SemVerParse, CanonicalTextAndFaults) {
  EXPECT_EQ(parse_semver("v0.2.0")->to_string(), "0.2.0");
  EXPECT_EQ(parse_semver("vvv1.2.3-rc.1+build.5")->to_string(), "1.2.3-rc.1+build.5");
  const char* bad[] = {"",       "v",      "1",      "1.2",       "1.2.3.4",
                       "01.2.3", "1.2.3-", "1.2.3+", "1.2.3-01",  "1.2.3-a..b",
                       "V1.2.3", " 1.2.3", "1.2.x",  "1.2.3-a_b", "99999999999999999999.0.0"};
  for (const char* text : bad) {
    EXPECT_FALSE(parse_semver(text)) << "accepted '" << text << "'";
  }
}

}  // namespace
}  // namespace orvel
