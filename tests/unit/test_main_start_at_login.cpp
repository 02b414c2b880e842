/*
 * Checks starting Orvel in the background at login, from the option on the command line through
 * the text of the autostart entry to the menu item and the switch that writes or removes the file.
 * The entry's Exec line carries the same --background that asks_for_background accepts, so the two
 * ends have to change together. The switch tests work on real files in a temporary folder, which
 * the fixture puts in place through XDG_CONFIG_HOME. That variable belongs to the whole process,
 * so these tests must not run beside others in threads of one process.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/embedded_config.h"
#include "main/app_menu.h"
#include "main/command_line.h"
#include "main/start_at_login.h"
#include "platform/process/process.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

TEST(CommandLine, OnlyAFirstArgumentOfExactlyBackgroundAsksForABackgroundStart) {
  struct Case {
    std::vector<std::string> args;
    bool background;
  };
  // A row must also be a command line that answer_command_line leaves unanswered, since the loop
  // expects nullopt for each one; --help therefore has its own check after the loop.
  const Case cases[] = {
      {{"orvel", "--background"}, true},
      {{"/usr/bin/orvel", "--background", "extra"}, true},
      {{"orvel"}, false},
      {{}, false},
      {{"orvel", "--Background"}, false},
      {{"orvel", "--background="}, false},
      {{"orvel", "-b"}, false},
      {{"orvel", "x", "--background"}, false},
      {{"orvel", "--quit"}, false},
      {{"--background"}, false},  // the program path is never an option
  };
  for (const Case& c : cases) {
    EXPECT_EQ(asks_for_background(c.args), c.background) << ::testing::PrintToString(c.args);
    // The pointers borrow from c.args, which outlives them. The closing null is not counted in
    // argc, so the row without arguments passes 0 and an array holding only the null.
    std::vector<const char*> argv;
    for (const std::string& arg : c.args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    EXPECT_EQ(asks_for_background(static_cast<int>(c.args.size()), argv.data()), c.background)
        << ::testing::PrintToString(c.args);
    // A background start is a start, never an answer printed instead.
    EXPECT_EQ(answer_command_line(static_cast<int>(c.args.size()), argv.data(), "Orvel", "0.1.2"),
              std::nullopt);
  }
  // A null argv has to be tolerated even with a count of 2 and read as no request.
  EXPECT_FALSE(asks_for_background(2, nullptr));
  // The temporary vector lives until the end of this statement, so its pointer is good for the
  // call.
  const auto help = answer_command_line(
      2, std::vector<const char*>{"orvel", "--help", nullptr}.data(), "Orvel", "0.1.2");
  ASSERT_TRUE(help);
  EXPECT_NE(help->text.find("[--version | --help | --quit | --background]"), std::string::npos);
  EXPECT_NE(help->text.find("\n  --background  start without showing the window"),
            std::string::npos);
}

// Assembled once, on first use, and shared by the tests below. The static object makes the
// returned reference valid for later calls, and a configuration that can't be assembled ends the
// test program.
const EmbeddedConfig& config() {
  static const EmbeddedConfig assembled = [] {
    auto built = assemble_embedded_config();
    if (!built) std::abort();
    return std::move(*built);
  }();
  return assembled;
}

TEST(StartAtLogin, TheEntryIsNamedAfterTheApplicationsAndStartsItInTheBackground) {
  EXPECT_EQ(start_at_login_file_name(config()), "org.ostrelia.orvel.desktop");
  auto text = autostart_entry_text(start_at_login_entry(config(), "/usr/bin/orvel"));
  ASSERT_TRUE(text) << text.error().message;
  // The whole text is compared, including the order of the lines and the last newline. The path
  // given above appears twice: alone in TryExec and followed by the option in Exec.
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.4\n"
            "Name=Orvel\n"
            "Comment=Starts Orvel in the background when you log in\n"
            "Icon=org.ostrelia.orvel\n"
            "TryExec=/usr/bin/orvel\n"
            "Exec=/usr/bin/orvel --background\n"
            "Terminal=false\n");
}

TEST(StartAtLogin, TheOrvelMenuHoldsTheCheckItemThenPrintThenQuit) {
  // Captured by reference, so changing it later shows whether the item asks for the state again or
  // keeps the one from when the menu was built.
  bool on = false;
  auto menu = build_app_menu(AppHandle(nullptr), [&on] { return on; });
  ASSERT_TRUE(menu);
  ASSERT_EQ(menu->submenus.size(), 3u);
  const Submenu& orvel = menu->submenus[0];
  EXPECT_EQ(orvel.title, "Orvel");
  // The separator counts as an item, which makes four; the checks below index up to 3.
  ASSERT_EQ(orvel.items.size(), 4u);
  EXPECT_EQ(orvel.items[0].id, "start-at-login");
  EXPECT_EQ(orvel.items[0].text, "Start at Login");
  EXPECT_EQ(orvel.items[0].shortcut, "");
  ASSERT_TRUE(orvel.items[0].checked);
  EXPECT_FALSE(orvel.items[0].checked());
  on = true;
  EXPECT_TRUE(orvel.items[0].checked());
  EXPECT_EQ(orvel.items[1].id, "print");
  EXPECT_EQ(orvel.items[2].standard, StandardItem::Separator);
  EXPECT_EQ(orvel.items[3].id, "quit");
  EXPECT_EQ(orvel.items[3].text, "Quit Orvel");
  // An unset callback is what tells a plain item from a check item.
  EXPECT_FALSE(orvel.items[3].checked);
}

// The switch as the menus use it, with the process's own XDG_CONFIG_HOME.
class StartAtLoginSwitch : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvel-start-at-login-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Copied before setenv replaces the value. An empty optional means the variable was not set,
    // which TearDown restores by unsetting it.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) saved_ = old;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    // Only the path is formed here; neither the file nor its config and autostart folders exist
    // yet, so the first switch has to create them.
    entry_ = root_ / "config" / "autostart" / "org.ostrelia.orvel.desktop";
  }
  void TearDown() override {
    if (saved_) {
      ::setenv("XDG_CONFIG_HOME", saved_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CONFIG_HOME");
    }
    fs::remove_all(root_);
  }

  fs::path root_, entry_;
  std::optional<std::string> saved_;
};

TEST_F(StartAtLoginSwitch, OnWritesTheEntryForThisProgramOffRemovesIt) {
  EXPECT_FALSE(start_at_login_enabled(config()));
  ASSERT_TRUE(switch_start_at_login(config()));
  EXPECT_TRUE(start_at_login_enabled(config()));
  std::ifstream in(entry_);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  auto executable = running_executable_path();
  ASSERT_TRUE(executable);
  // The entry has to name the running executable, which here is the test program itself.
  EXPECT_EQ(text, *autostart_entry_text(start_at_login_entry(config(), *executable)));

  ASSERT_TRUE(switch_start_at_login(config()));
  EXPECT_FALSE(start_at_login_enabled(config()));
  EXPECT_FALSE(fs::exists(entry_));

  // Removed by hand while on: the switch finds it off and turns it on again.
  ASSERT_TRUE(switch_start_at_login(config()));
  // The state comes from the file and not from a remembered flag: with the file gone the switch
  // counts as off, so the next call writes the entry instead of removing it.
  fs::remove(entry_);
  EXPECT_FALSE(start_at_login_enabled(config()));
  ASSERT_TRUE(switch_start_at_login(config()));
  EXPECT_TRUE(fs::exists(entry_));
}

TEST_F(StartAtLoginSwitch, AFailureIsOneLineSayingWhatWasNotDone) {
  fs::create_directories(entry_.parent_path());
  // The link's target does not exist. fs::exists would report false for such a link, so is_symlink
  // is what shows below that it was left in place.
  fs::create_symlink(root_ / "elsewhere.desktop", entry_);
  auto on = switch_start_at_login(config());
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message, "Start at Login could not be turned on: " + entry_.string() +
                                    " is a symbolic link; it was left as it is");
  EXPECT_TRUE(fs::is_symlink(entry_));
  EXPECT_FALSE(start_at_login_enabled(config()));

  // Without a usable folder at all.
  ::setenv("XDG_CONFIG_HOME", "relative", 1);
  const char* home = std::getenv("HOME");
  const std::string saved_home = home != nullptr ? home : "";
  ::unsetenv("HOME");
  auto nowhere = switch_start_at_login(config());
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests without HOME. TearDown takes care of XDG_CONFIG_HOME.
  if (!saved_home.empty()) ::setenv("HOME", saved_home.c_str(), 1);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message,
            "Start at Login could not be turned on: neither XDG_CONFIG_HOME nor HOME names a "
            "folder");
  EXPECT_EQ(nowhere.error().message.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace orvel
