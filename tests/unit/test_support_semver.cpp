/*
 * Checks how versions are read and put in order, as needed to tell whether an announced release is
 * newer than the running one. The announced versions come from a shared table; the other tests pin
 * the finer order and the texts that are refused.
 */
#include "support/semver.h"

#include <gtest/gtest.h>

#include "release_order_cases.h"

namespace orvel {
namespace {

TEST(SemVerOrder, AgainstRunningRelease) {
  const SemVer running = *parse_semver(test::kRunningRelease);
  for (const auto& c : test::kReleaseOrderCases) {
    auto v = parse_semver(c.announced);
    ASSERT_TRUE(v) << c.announced << ": " << v.error().message;
    EXPECT_EQ(*v > running, c.newer_than_running) << c.announced;
  }
}

TEST(SemVerOrder, PreReleaseAndBuildRules) {
  // Numbers compare as numbers, so beta.2 is before beta.11, and a release follows its
  // pre-releases. Build data counts too, unlike in SemVer's own precedence: 1.0.0 is before
  // 1.0.0+1, and +01 falls between +1 and +2.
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
  // Any number of leading lower-case v is dropped; a capital V is refused below.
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
