// Shortcut texts of the menu's syntax turned into the toolkit's accelerator texts; the key
// names the toolkit knows are a small fixed set here.

#include "platform/toolkit/accelerator.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace orvel {
namespace {

bool known_key(const std::string& name) {
  static const std::set<std::string> known = {"F5", "Delete", "plus", "Return"};
  return known.contains(name);
}

TEST(Accelerator, ReadsTheMenuSyntax) {
  const struct {
    const char* text;
    const char* accel;
  } cases[] = {
      {"CmdOrCtrl+Q", "<Control>q"},
      {"CommandOrControl+Shift+Z", "<Control><Shift>z"},
      {"Ctrl+Alt+Delete", "<Control><Alt>Delete"},
      {"Control+Option+1", "<Control><Alt>1"},
      {"Super+Cmd+Command+a", "<Super><Super><Super>a"},
      {"F5", "F5"},
      {"Shift+F5", "<Shift>F5"},
      {"CmdOrCtrl+plus", "<Control>plus"},
      {"q", "q"},
      // Unreadable: nothing rather than a guess.
      {"", ""},
      {"Ctrl+", ""},
      {"Ctrl++", ""},
      {"+Q", ""},
      {"Hyper+Q", ""},
      {"ctrl+Q", ""},
      {"CmdOrCtrl+F13", ""},
      {"CmdOrCtrl+QQ", ""},
      {"CmdOrCtrl+é", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accelerator_text(c.text, known_key), c.accel) << c.text;
  }
}

}  // namespace
}  // namespace orvel
