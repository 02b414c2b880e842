#include "platform/desktop/style_choice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace orvel {
namespace {

TEST(DesktopStyle, PortalColorSchemeToChoice) {
  struct Case {
    std::optional<std::uint32_t> color_scheme;
    StyleChoice choice;
  };
  for (const Case& c : {
           Case{1, StyleChoice::Dark},
           Case{2, StyleChoice::Light},
           Case{0, StyleChoice::ToolkitOwn},
           // Values the portal does not define yet.
           Case{3, StyleChoice::ToolkitOwn},
           Case{std::numeric_limits<std::uint32_t>::max(), StyleChoice::ToolkitOwn},
           // A setting of another type, or none at all.
           Case{std::nullopt, StyleChoice::ToolkitOwn},
       }) {
    EXPECT_EQ(style_choice(c.color_scheme), c.choice)
        << (c.color_scheme ? std::to_string(*c.color_scheme) : "none");
  }
}

}  // namespace
}  // namespace orvel
