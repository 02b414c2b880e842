/*
 * Covers autostart entries in three steps: choosing the folder from the environment, composing and
 * judging the entry's text in memory, and then writing, finding and removing the entry in real
 * folders. The text tests vary only the program's path and compare both the raw lines and what
 * GLib reads back from them. The file tests share a fixture that gives each of them its own
 * directory under /tmp, and those about permissions run the operation without root's rights, in a
 * forked child if need be. Error messages are compared as whole strings, so rewording one means
 * changing its expectation here too.
 */
#include <fcntl.h>
#include <gio/gio.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/autostart_entry.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

TEST(AutostartFolder, XdgConfigHomeWhenAbsoluteElseHome) {
  struct Case {
    std::optional<std::string> xdg_config_home;
    std::optional<std::string> home;
    std::optional<std::string> folder;  // none: an error
  };
  // Trailing slashes are dropped before the rest is appended: "/x/config//" gives
  // "/x/config/autostart". The root folder is the edge case, where "/" must give "/autostart" and
  // not "//autostart". An empty or relative HOME counts for as little as an unset one.
  const Case cases[] = {
      {"/x/config", "/home/u", "/x/config/autostart"},
      {"/x/config/", "/home/u", "/x/config/autostart"},
      {"/x/config//", std::nullopt, "/x/config/autostart"},
      {"/", "/home/u", "/autostart"},
      {std::nullopt, "/home/u", "/home/u/.config/autostart"},
      {"", "/home/u", "/home/u/.config/autostart"},
      // A relative XDG_CONFIG_HOME is invalid and ignored.
      {"config", "/home/u", "/home/u/.config/autostart"},
      {"~/config", "/home/u/", "/home/u/.config/autostart"},
      {std::nullopt, "/", "/.config/autostart"},
      {std::nullopt, std::nullopt, std::nullopt},
      {"config", "home", std::nullopt},
      {std::nullopt, "", std::nullopt},
  };
  for (const Case& c : cases) {
    auto folder = autostart_folder(AutostartEnvironment{c.xdg_config_home, c.home});
    // An unset variable prints as "(unset)" and an empty one as nothing, so a failure tells the
    // two cases apart.
    const std::string what =
        c.xdg_config_home.value_or("(unset)") + " " + c.home.value_or("(unset)");
    if (c.folder) {
      ASSERT_TRUE(folder) << what << ": " << folder.error().message;
      EXPECT_EQ(*folder, *c.folder) << what;
    } else {
      ASSERT_FALSE(folder) << what << ": " << *folder;
      EXPECT_EQ(folder.error().message, "neither XDG_CONFIG_HOME nor HOME names a folder");
    }
  }
}

// Everything but the path is fixed, so a difference between two texts built from this can only
// come from the path.
AutostartEntry entry_for(const std::string& executable) {
  return AutostartEntry{.name = "Orvel",
                        .comment = "Starts Orvel in the background when you log in",
                        .icon = "org.ostrelia.orvel",
                        .executable = executable,
                        .option = "--background"};
}

// Returns the value of the first line that starts with the key and "=", whatever group it stands
// in. Matching from the start of the line keeps "Exec" from finding "TryExec=...". The value stays
// as escaped in the file, and a missing key gives "(none)", which no expected value equals.
std::string line_of(const std::string& text, const std::string& key) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(key + "=")) return line.substr(key.size() + 1);
  }
  return "(none)";
}

TEST(AutostartEntryText, TheWholeEntry) {
  auto text = autostart_entry_text(entry_for("/usr/bin/orvel"));
  ASSERT_TRUE(text) << text.error().message;
  // Comparing the whole text also fixes the order of the keys, the newline at the end and the
  // absence of further keys.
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

// How a desktop reads Exec and TryExec back: GLib's key file undoes the string escapes, %% is
// the one field code the entry uses, and the quoting rules are those of g_shell_parse_argv.
struct ReadBack {
  std::vector<std::string> argv;
  std::string try_exec;
};

// Failures are not reported apart: text that does not load, a missing key or a command line that
// does not parse leaves the matching field empty, and the caller's comparison with the real path
// then fails.
ReadBack read_back(const std::string& text) {
  ReadBack result;
  GKeyFile* file = g_key_file_new();
  if (!g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
    g_key_file_free(file);
    return result;
  }
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  gchar* try_exec = g_key_file_get_string(file, "Desktop Entry", "TryExec", nullptr);
  // The key file can go before the strings are used, because g_key_file_get_string returns newly
  // allocated copies, which are freed one by one below.
  g_key_file_free(file);
  if (try_exec != nullptr) result.try_exec = try_exec;
  g_free(try_exec);
  if (exec == nullptr) return result;
  std::string expanded;
  // Copies one character a round and steps over the second of a "%%" pair, so "/opt/50%%/orvel"
  // becomes "/opt/50%/orvel". Looking at c[1] stays within the string, since at worst it is the
  // terminating NUL.
  for (const char* c = exec; *c != '\0'; ++c) {
    expanded += *c;
    if (c[0] == '%' && c[1] == '%') ++c;
  }
  g_free(exec);
  gchar** argv = nullptr;
  if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
    // The array ends with a null pointer. The arguments are copied out before g_strfreev releases
    // both the array and its strings.
    for (gchar** arg = argv; *arg != nullptr; ++arg) result.argv.emplace_back(*arg);
    g_strfreev(argv);
  }
  return result;
}

TEST(AutostartEntryText, ExecQuotesWhatItMustAndReadsBackAsThePath) {
  struct Case {
    std::string executable;
    std::string exec;      // as written in the file
    std::string try_exec;  // as written in the file
  };
  // Exec passes through two layers of escaping and TryExec through one. A single backslash in the
  // path is doubled by the quoting and doubled again by the key file's string escapes, so Exec
  // holds four and TryExec two. A "$" gets one backslash from the quoting, which the second layer
  // turns into two. A percent sign is doubled in Exec alone, and by itself does not call for
  // quotes.
  const Case cases[] = {
      {"/usr/bin/orvel", "/usr/bin/orvel --background", "/usr/bin/orvel"},
      {"/home/a b/Orvel.app/Contents/MacOS/orvel",
       R"("/home/a b/Orvel.app/Contents/MacOS/orvel" --background)",
       "/home/a b/Orvel.app/Contents/MacOS/orvel"},
      {"/opt/50%/orvel", "/opt/50%%/orvel --background", "/opt/50%/orvel"},
      {"/opt/50% off/orvel", R"("/opt/50%% off/orvel" --background)", "/opt/50% off/orvel"},
      {"/opt/$HOME/orvel", R"("/opt/\\$HOME/orvel" --background)", "/opt/$HOME/orvel"},
      {R"(/opt/back\slash/orvel)", R"("/opt/back\\\\slash/orvel" --background)",
       R"(/opt/back\\slash/orvel)"},
      {R"(/opt/say "hi"/orvel)", R"("/opt/say \\"hi\\"/orvel" --background)",
       R"(/opt/say "hi"/orvel)"},
      {"/opt/`x`/orvel", R"("/opt/\\`x\\`/orvel" --background)", "/opt/`x`/orvel"},
      {"/opt/it's/orvel", R"("/opt/it's/orvel" --background)", "/opt/it's/orvel"},
      {"/opt/~me/a;b&c|d(e)*?#<>/orvel", R"("/opt/~me/a;b&c|d(e)*?#<>/orvel" --background)",
       "/opt/~me/a;b&c|d(e)*?#<>/orvel"},
      {"/opt/a=b/Ørvel/orvel", "/opt/a=b/Ørvel/orvel --background", "/opt/a=b/Ørvel/orvel"},
  };
  for (const Case& c : cases) {
    auto text = autostart_entry_text(entry_for(c.executable));
    ASSERT_TRUE(text) << c.executable << ": " << text.error().message;
    EXPECT_EQ(line_of(*text, "Exec"), c.exec) << c.executable;
    EXPECT_EQ(line_of(*text, "TryExec"), c.try_exec) << c.executable;
    const ReadBack back = read_back(*text);
    // The raw lines above pin the spelling; this shows that the spelling means the right thing.
    // The path must come back as one argument, spaces and all, with the option as the second.
    EXPECT_EQ(back.argv, (std::vector<std::string>{c.executable, "--background"})) << c.executable;
    EXPECT_EQ(back.try_exec, c.executable);
  }
}

TEST(AutostartEntryText, RefusesAPathNoEntryCanCarry) {
  struct Case {
    std::string executable;
    std::string error;
  };
  // Besides paths that are not absolute, these hold control characters (newline, tab, 0x7f) and
  // bytes that are not valid UTF-8: 0xff occurs nowhere in UTF-8, and 0xc3 opens a two-byte
  // character that the "/" after it does not complete.
  const Case cases[] = {
      {"orvel", "the program's path orvel is not absolute"},
      {"", "the program's path  is not absolute"},
      {"/opt/a\nb/orvel", "the program's path cannot be written in a desktop entry"},
      {"/opt/a\tb/orvel", "the program's path cannot be written in a desktop entry"},
      {"/opt/a\x7f/orvel", "the program's path cannot be written in a desktop entry"},
      {"/opt/\xff/orvel", "the program's path cannot be written in a desktop entry"},
      {"/opt/\xc3/orvel", "the program's path cannot be written in a desktop entry"},
  };
  for (const Case& c : cases) {
    auto text = autostart_entry_text(entry_for(c.executable));
    ASSERT_FALSE(text) << c.executable;
    EXPECT_EQ(text.error().message, c.error);
  }
}

TEST(AutostartEntryActive, OnlyAnEntryTheDesktopDidNotTurnOff) {
  struct Case {
    std::string text;
    bool active;
  };
  const std::string head = "[Desktop Entry]\nType=Application\nExec=orvel --background\n";
  // An entry counts as active unless a key in its own group turns it off, and spaces around "=" or
  // a carriage return at the line's end do not hide such a key. Text without a complete "[Desktop
  // Entry]" header is not active at all.
  const Case cases[] = {
      {head, true},
      {head + "Hidden=false\n", true},
      {head + "Hidden=true\n", false},
      {head + "Hidden = true\r\n", false},
      {head + "X-GNOME-Autostart-enabled=false\n", false},
      {head + "X-GNOME-Autostart-enabled=true\n", true},
      // Only the entry's own group counts.
      {head + "[Desktop Action Quit]\nHidden=true\n", true},
      {"[Other]\nHidden=true\n" + head, true},
      {"# a comment\n\n" + head, true},
      {"", false},
      {"Exec=orvel\n", false},
      {"[Desktop Entry", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(autostart_entry_active(c.text), c.active) << c.text;
  }
}

// --- The files --------------------------------------------------------------------------------

constexpr char kName[] = "org.ostrelia.orvel.desktop";
// Has no key that would turn the entry off, so a file with this text must be reported as present.
constexpr char kText[] =
    "[Desktop Entry]\nType=Application\nName=Orvel\nExec=/x/orvel --background\n";

// A file that cannot be opened reads as an empty string, so comparing the result with kText also
// fails when the file is missing.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& path, const std::string& text) {
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file, so the text is on hand for the next call.
  std::ofstream(path, std::ios::binary) << text;
}

// Lists hidden names as well, so a leftover temporary file shows up whatever it is called. With
// the error code passed in, a missing folder gives an empty set instead of an exception; an empty
// result alone does not prove that the folder exists.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

// Runs `work` as an unprivileged user, for whom a folder of root's is read-only (root writes
// anywhere); its result comes back as text: "ok" or the error. Without root the test already
// runs unprivileged, and the folder is made read-only instead.
std::string as_unprivileged(const fs::path& read_only_folder,
                            const std::function<Result<void>()>& work) {
  auto text_of = [](const Result<void>& result) {
    return result ? std::string("ok") : result.error().message;
  };
  if (::geteuid() != 0) {
    fs::permissions(read_only_folder, fs::perms::owner_read | fs::perms::owner_exec);
    const std::string result = text_of(work());
    // Write access has to come back before returning, as the tests go on to create and delete
    // files in the folder.
    fs::permissions(read_only_folder, fs::perms::owner_all);
    return result;
  }
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  // Giving up root cannot be undone within a process, so a child does it and the parent keeps its
  // rights for the later checks and the cleanup. The child has a copy of the memory, so what
  // `work` captured by reference is readable there, but only the text sent through the pipe comes
  // back.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    const gid_t nobody_group = 65534;
    // The order matters: changing groups needs the privilege that setuid gives away, so setuid
    // comes last. The supplementary groups are cleared so that none of root's still grants access.
    if (::setgroups(0, nullptr) != 0 || ::setgid(nobody_group) != 0 || ::setuid(65534) != 0) {
      _exit(2);
    }
    const std::string result = text_of(work());
    (void)!::write(pipe_fds[1], result.data(), result.size());
    // _exit rather than exit or return: the child must not run the parent's exit handlers, flush
    // its copied buffers or carry on with the remaining tests.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  std::string result;
  char buffer[512];
  // Reads until the end of the pipe, which comes only once every write end is closed; that is why
  // the parent closes its own first. Draining before waitpid also keeps a child with a long
  // message from blocking on a full pipe.
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    result.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Text from a child that crashed or could not drop its rights is discarded. The replacement
  // matches none of the expected messages, so the test fails visibly.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? result : "the child failed";
}

// Only the root directory exists when a test begins. The config and autostart folders are just
// paths, and each test creates as much of them as its case needs.
class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a modifiable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/orvel-autostart-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    // Reachable by the unprivileged user, who needs to get to the folders it may not change.
    fs::permissions(root_, fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
    config_ = root_ / "config";
    folder_ = config_ / "autostart";
  }
  // Runs after a failed assertion too. Symbolic links are removed themselves, without following
  // them to their targets.
  void TearDown() override { fs::remove_all(root_); }

  fs::path root_, config_, folder_;
};

TEST_F(AutostartFiles, OnAndOffFromEachStateOfTheFolder) {
  enum class State { MissingFolder, MissingConfig, EmptyFolder, EntryPresent, EntryRemovedByHand };
  struct Case {
    const char* name;
    State state;
  };
  const Case cases[] = {
      {"missing folder", State::MissingFolder},
      {"missing config folder too", State::MissingConfig},
      {"empty folder", State::EmptyFolder},
      {"entry present", State::EntryPresent},
      {"entry removed by hand", State::EntryRemovedByHand},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case leaves its folders behind, so each one starts from nothing and builds only
    // what its state names.
    fs::remove_all(config_);
    if (c.state != State::MissingConfig) fs::create_directories(config_);
    if (c.state != State::MissingFolder && c.state != State::MissingConfig) {
      fs::create_directories(folder_);
    }
    if (c.state == State::EntryPresent || c.state == State::EntryRemovedByHand) {
      // The text differs from kText, so the later comparison shows that an existing entry is
      // replaced and not merely kept.
      write_file(folder_ / kName, "[Desktop Entry]\nExec=an older entry\n");
    }
    if (c.state == State::EntryRemovedByHand) {
      ASSERT_TRUE(autostart_entry_present(folder_, kName));
      fs::remove(folder_ / kName);
    }
    const bool was_present = c.state == State::EntryPresent;
    EXPECT_EQ(autostart_entry_present(folder_, kName), was_present);

    // Off first: nothing to do unless an entry is there, and no folder is made for it.
    ASSERT_TRUE(remove_autostart_entry(folder_, kName));
    EXPECT_FALSE(autostart_entry_present(folder_, kName));
    EXPECT_FALSE(fs::exists(folder_ / kName));
    // Removing neither creates the folder nor takes away one that was there.
    EXPECT_EQ(fs::exists(folder_),
              c.state != State::MissingFolder && c.state != State::MissingConfig);

    // On: the folder is made as needed, the entry holds exactly the text, nothing else stays.
    auto written = write_autostart_entry(folder_, kName, kText);
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_TRUE(autostart_entry_present(folder_, kName));
    EXPECT_EQ(read_file(folder_ / kName), kText);
    EXPECT_EQ(names_in(folder_), std::set<std::string>{kName});
    // Mode 0644: the owner may write, everyone else may only read.
    EXPECT_EQ(fs::status(folder_ / kName).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);
    // Folders made by the call itself must be 0700. In the other states the test made them, with a
    // mode that depends on the umask, so nothing is expected of it.
    if (c.state == State::MissingFolder || c.state == State::MissingConfig) {
      EXPECT_EQ(fs::status(folder_).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    if (c.state == State::MissingConfig) {
      EXPECT_EQ(fs::status(config_).permissions() & fs::perms::all, fs::perms::owner_all);
    }
    // Written again over itself: still one entry.
    ASSERT_TRUE(write_autostart_entry(folder_, kName, kText));
    EXPECT_EQ(names_in(folder_), std::set<std::string>{kName});

    ASSERT_TRUE(remove_autostart_entry(folder_, kName));
    EXPECT_FALSE(autostart_entry_present(folder_, kName));
    EXPECT_EQ(names_in(folder_), std::set<std::string>{});
  }
}

TEST_F(AutostartFiles, AReadOnlyFolderChangesNothing) {
  fs::create_directories(folder_);
  // The folder is root's: the unprivileged user may read it, not write in it.
  auto on = as_unprivileged(folder_, [&] { return write_autostart_entry(folder_, kName, kText); });
  // The message names the folder, not the entry, and the empty listing that follows shows that the
  // failed attempt left nothing behind.
  EXPECT_EQ(on, "cannot write in " + folder_.string() + ": Permission denied");
  EXPECT_EQ(names_in(folder_), std::set<std::string>{});

  write_file(folder_ / kName, kText);
  // Deleting a file takes write permission on its folder, not on the file, so this fails even for
  // a user who owns the entry.
  auto off = as_unprivileged(folder_, [&] { return remove_autostart_entry(folder_, kName); });
  EXPECT_EQ(off, "cannot remove " + (folder_ / kName).string() + ": Permission denied");
  EXPECT_EQ(read_file(folder_ / kName), kText);
  // Without root the entry belongs to the current user and is itself writable, so writing into it
  // in place would succeed. The expected error therefore requires that new content goes by way of
  // the folder.
  auto replaced =
      as_unprivileged(folder_, [&] { return write_autostart_entry(folder_, kName, "other"); });
  EXPECT_EQ(replaced, "cannot write in " + folder_.string() + ": Permission denied");
  EXPECT_EQ(read_file(folder_ / kName), kText);
  EXPECT_EQ(names_in(folder_), std::set<std::string>{kName});

  // A folder that cannot be made is said so, naming the one that failed.
  fs::remove_all(config_);
  // Now the root directory is the read-only one and both levels below it are missing. The error
  // must name the config folder, the first that has to be made, and not the autostart folder asked
  // for.
  auto made = as_unprivileged(root_, [&] { return write_autostart_entry(folder_, kName, kText); });
  EXPECT_EQ(made, "cannot create the folder " + config_.string() + ": Permission denied");
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(AutostartFiles, WhatIsNotARegularFileInTheEntrysPlaceIsLeftAlone) {
  fs::create_directories(folder_);
  const fs::path entry = folder_ / kName;
  // Lies outside the autostart folder, so the listing of that folder further down does not include
  // it.
  const fs::path elsewhere = root_ / "someone-elses.desktop";
  enum class Kind { Link, DanglingLink, Folder, Fifo };
  struct Case {
    const char* name;
    Kind kind;
    std::string error;
  };
  const Case cases[] = {
      {"symbolic link", Kind::Link, entry.string() + " is a symbolic link; it was left as it is"},
      {"dangling link", Kind::DanglingLink,
       entry.string() + " is a symbolic link; it was left as it is"},
      {"folder", Kind::Folder, entry.string() + " is not a regular file; it was left as it is"},
      {"fifo", Kind::Fifo, entry.string() + " is not a regular file; it was left as it is"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears whatever the previous case left, be it a folder, a link or a FIFO. A link is removed
    // without touching its target, which is why the target is deleted separately.
    fs::remove_all(entry);
    fs::remove(elsewhere);
    switch (c.kind) {
      case Kind::Link:
        write_file(elsewhere, kText);
        fs::create_symlink(elsewhere, entry);
        break;
      case Kind::DanglingLink:
        // The target was deleted above and is not written again, which is what leaves the link
        // dangling.
        fs::create_symlink(elsewhere, entry);
        break;
      case Kind::Folder:
        fs::create_directory(entry);
        break;
      case Kind::Fifo:
        ASSERT_EQ(::mkfifo(entry.c_str(), 0644), 0);
        break;
    }
    // Not the program's entry, even when what it leads to would be one; and reading a FIFO
    // does not wait for a writer.
    EXPECT_FALSE(autostart_entry_present(folder_, kName));
    // This text differs from kText, so a write that followed the link would show in the target's
    // content below.
    auto on = write_autostart_entry(folder_, kName, "[Desktop Entry]\nExec=ours\n");
    ASSERT_FALSE(on);
    EXPECT_EQ(on.error().message, c.error);
    auto off = remove_autostart_entry(folder_, kName);
    ASSERT_FALSE(off);
    EXPECT_EQ(off.error().message, c.error);
    // Untouched, and no temporary file left beside it.
    EXPECT_EQ(names_in(folder_), std::set<std::string>{kName});
    // symlink_status describes the entry itself; plain status would follow a link and report on
    // its target.
    const fs::file_status status = fs::symlink_status(entry);
    if (c.kind == Kind::Link || c.kind == Kind::DanglingLink) {
      EXPECT_TRUE(fs::is_symlink(status));
      EXPECT_EQ(fs::read_symlink(entry), elsewhere);
    }
    if (c.kind == Kind::Link) {
      EXPECT_EQ(read_file(elsewhere), kText);
    }
    if (c.kind == Kind::DanglingLink) {
      // Writing through a dangling link would have created its target, so the target must still be
      // missing.
      EXPECT_FALSE(fs::exists(elsewhere));
    }
    if (c.kind == Kind::Folder) {
      EXPECT_TRUE(fs::is_directory(status));
    }
    if (c.kind == Kind::Fifo) {
      EXPECT_TRUE(fs::is_fifo(status));
    }
  }
}

TEST_F(AutostartFiles, AFolderThatIsALinkIsUsed) {
  // Dotfiles kept elsewhere and linked in are the user's own arrangement.
  const fs::path real = root_ / "dotfiles" / "autostart";
  fs::create_directories(real);
  fs::create_directories(config_);
  // Only the entry itself may not be a link; here the link is the folder around it, and both
  // writing and removing must work through it.
  fs::create_directory_symlink(real, folder_);
  ASSERT_TRUE(write_autostart_entry(folder_, kName, kText));
  EXPECT_TRUE(autostart_entry_present(folder_, kName));
  EXPECT_EQ(read_file(real / kName), kText);
  ASSERT_TRUE(remove_autostart_entry(folder_, kName));
  EXPECT_EQ(names_in(real), std::set<std::string>{});
  // Turning autostart off takes away the entry alone: the link to the folder stays in place.
  EXPECT_TRUE(fs::is_symlink(folder_));
}

TEST_F(AutostartFiles, AnEntryTheDesktopTurnedOffIsOff) {
  fs::create_directories(folder_);
  write_file(folder_ / kName, std::string(kText) + "Hidden=true\n");
  // The file exists, yet the answer is no: being present means being there and not turned off.
  EXPECT_FALSE(autostart_entry_present(folder_, kName));
  // Turning it on replaces it with an active one.
  ASSERT_TRUE(write_autostart_entry(folder_, kName, kText));
  // Holds only if the old text is replaced as a whole; a leftover "Hidden=true" line would keep
  // the entry off.
  EXPECT_TRUE(autostart_entry_present(folder_, kName));
}

}  // namespace
}  // namespace orvel
