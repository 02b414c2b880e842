#pragma once

#include <string>

#include "platform/desktop/autostart_entry.h"
#include "platform/toolkit/app.h"
#include "support/error.h"

namespace orvel {

struct EmbeddedConfig;

// The "Start at Login" check item of the Orvel menu and of the tray item's menu. On, the
// desktop's autostart folder holds an entry named after the application's desktop entry that
// starts Orvel in the background; off, it holds none. The item's state is that entry, read
// afresh each time a menu shows it.
inline constexpr char kStartAtLoginId[] = "start-at-login";
inline constexpr char kStartAtLoginLabel[] = "Start at Login";

// The entry's file name: the application's desktop entry's, "<identifier>.desktop".
std::string start_at_login_file_name(const EmbeddedConfig& config);
// What the entry says for the program at `executable`.
AutostartEntry start_at_login_entry(const EmbeddedConfig& config, const std::string& executable);

// Whether the entry is there and active.
bool start_at_login_enabled(const EmbeddedConfig& config);
// Turns the entry on when it is off and off when it is on. The error is the one line shown to
// the user; nothing changed then.
Result<void> switch_start_at_login(const EmbeddedConfig& config);
// What choosing the item does: switches, and shows a failure in a dialog. Main thread.
void choose_start_at_login(const AppHandle& app, const EmbeddedConfig& config);

}  // namespace orvel
