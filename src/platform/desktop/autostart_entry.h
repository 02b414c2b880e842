#pragma once

// The desktop entry that starts the program with the user's session: which folder it goes in,
// what it says, whether one is there, and writing and removing it. The entry belongs to the
// desktop's autostart (XDG Autostart): the program keeps no note of its own of the choice, so
// an entry the user removes by hand is simply off.

#include <optional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvel {

// What the autostart folder is chosen from: XDG_CONFIG_HOME and HOME, when they are set.
struct AutostartEnvironment {
  std::optional<std::string> xdg_config_home;
  std::optional<std::string> home;
};

AutostartEnvironment autostart_environment_from_process();

// "$XDG_CONFIG_HOME/autostart" when that variable holds an absolute path (the base directory
// rules ignore a relative one), else "$HOME/.config/autostart"; an error when HOME is not an
// absolute path either.
Result<std::string> autostart_folder(const AutostartEnvironment& environment);

// What the entry names. `executable` is the absolute path of the program to start.
struct AutostartEntry {
  std::string name;     // the application's name
  std::string comment;  // one line on what starting it does
  std::string icon;     // an icon name of the theme
  std::string executable;
  std::string option;  // the one option the command passes, such as "--background"
};

// The entry's text: Exec starts `executable` with `option`, TryExec names `executable` so that
// a session skips an entry whose program is gone. An error when a desktop entry cannot carry
// the path (not absolute, not UTF-8, or with a control character).
Result<std::string> autostart_entry_text(const AutostartEntry& entry);

// Whether an entry's text asks the session to start it: it has a [Desktop Entry] group, and the
// desktop did not turn it off there (Hidden=true, or X-GNOME-Autostart-enabled=false).
bool autostart_entry_active(std::string_view text);

// Whether `file_name` in `folder` is a regular file (a symbolic link is not followed) whose
// text asks the session to start it. Anything unreadable counts as no entry.
bool autostart_entry_present(const std::string& folder, const std::string& file_name);

// Puts `text` in place as `file_name` in `folder`, creating the folder (mode 0700) if it is
// missing: written to a temporary file beside it, then renamed over the entry, so a session
// never reads half an entry. A symbolic link or anything but a regular file in the entry's
// place is left alone and is an error. On any error nothing is changed.
Result<void> write_autostart_entry(const std::string& folder, const std::string& file_name,
                                   std::string_view text);

// Removes the entry; nothing to do when there is none. A symbolic link in its place is left
// alone and is an error.
Result<void> remove_autostart_entry(const std::string& folder, const std::string& file_name);

}  // namespace orvel
