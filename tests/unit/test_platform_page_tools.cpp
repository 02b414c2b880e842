// The page tools' decisions: which responses are bare documents, which mouse buttons walk the
// history, and how the find bar counts.

#include "platform/webview/page_tools.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orvel {
namespace {

TEST(BareDocument, OnlyWebPagesAreNotBare) {
  struct Case {
    const char* type;
    bool bare;
  };
  const std::vector<Case> cases = {
      {"text/html", false},
      {"text/html; charset=utf-8", false},
      {"TEXT/HTML;charset=UTF-8", false},  // types are case-insensitive
      {" text/html ", false},
      {"application/xhtml+xml", false},
      {"application/xhtml+xml; charset=utf-8", false},
      {"", false},  // no response: a page of the program's own, or nothing yet
      {";charset=utf-8", false},
      {"image/png", true},
      {"image/svg+xml", true},  // shown alone, an image: its scripts are not the application
      {"application/pdf", true},
      {"text/plain; charset=utf-8", true},
      {"application/json", true},
      {"text/xml", true},
      {"video/mp4", true},
      {"application/octet-stream", true},
      {"text/htmlx", true},  // a look-alike is no web page
      {"text/html-sandboxed", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_bare_document(c.type), c.bare) << '"' << c.type << '"';
  }
}

TEST(HistoryButtons, SideButtonsWalkTheHistoryAndNoOtherDoes) {
  EXPECT_EQ(history_step_for_button(8), HistoryStep::Back);
  EXPECT_EQ(history_step_for_button(9), HistoryStep::Forward);
  for (unsigned button : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 10u, 11u, 276u}) {
    EXPECT_EQ(history_step_for_button(button), std::nullopt) << button;
  }
}

TEST(FindMatchText, CountsAsTheBarShowsThem) {
  struct Case {
    std::uint64_t count;
    const char* text;
  };
  const std::vector<Case> cases = {
      {0, "No matches"},
      {1, "1 match"},
      {2, "2 matches"},
      {999, "999 matches"},
      {1000, "1000 matches"},
      {1001, "More than 1000 matches"},
      {4294967295u, "More than 1000 matches"},  // the engine's own "too many"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_match_text(c.count, 1000), c.text) << c.count;
  }
}

}  // namespace
}  // namespace orvel
