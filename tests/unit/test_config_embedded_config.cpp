/*
 * Checks the configuration that is built into the program against the sources and build settings
 * it came from. The tests share one assembled configuration and compare it with the page file in
 * the source tree and with values passed in as macros by the build. ORVEL_SOURCE_DIR must
 * therefore point at a source tree that matches the build under test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config/embedded_config.h"

namespace orvel {
namespace {

std::string read_source_file(const std::string& relative) {
  std::ifstream file(std::string(ORVEL_SOURCE_DIR) + "/" + relative, std::ios::binary);
  EXPECT_TRUE(file.good()) << relative;
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Assembled on first use and then shared by the tests. If assembly fails, the expectation reports
// why and an empty configuration is returned, so later tests fail on their own checks instead of
// reading a missing value.
const EmbeddedConfig& config() {
  static const EmbeddedConfig assembled = [] {
    auto result = assemble_embedded_config();
    EXPECT_TRUE(result.has_value()) << result.error().message;
    return result.value_or(EmbeddedConfig{});
  }();
  return assembled;
}

TEST(EmbeddedConfig, ThePlaceholderPageExpandsToTheBytesOfItsSource) {
  const auto page = config().asset("/index.html");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, read_source_file("dist/index.html"));
}

TEST(EmbeddedConfig, NoOtherKeyGivesAnAsset) {
  // Lookup is by the exact key: no case folding, no default page for "/", no query stripping and
  // no path clean-up.
  for (const char* key : {"", "/", "index.html", "/index.htm", "/index.html/", "/INDEX.HTML",
                          "/index.html?x", "//index.html", "/../index.html", "/icon.png"}) {
    EXPECT_FALSE(config().asset(key).has_value()) << "'" << key << "'";
  }
}

TEST(EmbeddedConfig, TheWindowIconIsThirtyTwoPixelsSquareInRgba) {
  const WindowIcon& icon = config().window_icon;
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  ASSERT_EQ(icon.rgba.size(), 32u * 32u * 4u);
  // A decoded picture, not zeros: some pixel is opaque and the pixels are not all alike.
  bool opaque = false;
  bool varied = false;
  for (std::size_t i = 0; i < icon.rgba.size(); i += 4) {
    opaque = opaque || icon.rgba[i + 3] == 255;
    // Comparing red and green with the first pixel is enough to rule out a picture of a single
    // colour.
    varied = varied || icon.rgba[i] != icon.rgba[0] || icon.rgba[i + 1] != icon.rgba[1];
  }
  EXPECT_TRUE(opaque);
  EXPECT_TRUE(varied);
}

TEST(EmbeddedConfig, TheVersionIsTheBuildsVersion) {
  EXPECT_EQ(config().version_text, ORVEL_EXPECTED_VERSION);
  EXPECT_EQ(config().version.to_string(), ORVEL_EXPECTED_VERSION);
  EXPECT_EQ(config().product_name, "Orvel");
  EXPECT_EQ(config().identifier, "org.ostrelia.orvel");
}

// The endpoint built from it is checked with update_endpoint in test_update_client.cpp.
TEST(EmbeddedConfig, TheUpdateBaseUrlIsTheLocalBuildSetting) {
  EXPECT_EQ(config().updater.base_url, ORVEL_EXPECTED_UPDATE_BASE_URL);
}

TEST(EmbeddedConfig, TheOriginIsTheLocalBuildSetting) {
  EXPECT_STREQ(APP_ORIGIN, ORVEL_EXPECTED_APP_ORIGIN);
}

}  // namespace
}  // namespace orvel
