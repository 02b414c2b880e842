// Which addresses are the program's own pages, and which asset answers a request for them.

#include "platform/webview/local_pages.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

TEST(LocalPages, OnlyTheLocalSchemeIsLocal) {
  const struct {
    const char* url;
    bool local;
  } cases[] = {
      {"orvel://app/index.html", true},
      {"orvel:error", true},
      {"orvel:", true},
      {"orvelx://app/", false},
      {"orve://app/", false},
      {"https://orvel.example/", false},
      {"about:blank", false},
      {"", false},
      {"orvel", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_local_page(c.url), c.local) << c.url;
}

TEST(LocalPages, TheRootIsTheIndex) {
  EXPECT_EQ(local_asset_key(""), "/index.html");
  EXPECT_EQ(local_asset_key("/"), "/index.html");
  EXPECT_EQ(local_asset_key("/index.html"), "/index.html");
  EXPECT_EQ(local_asset_key("/error.html"), "/error.html");
  EXPECT_EQ(local_asset_key("//"), "//");
}

}  // namespace
}  // namespace orvel
