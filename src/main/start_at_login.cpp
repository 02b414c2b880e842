/*
 * Turns starting at login on or off by writing or removing one autostart entry file; no separate
 * flag is kept here. The switch looks for the entry, does the opposite of what it finds and
 * returns a failure as text, which the menu handler puts in a dialog. Query and switch take the
 * file name from the same function, so both look at the same entry.
 */
#include "main/start_at_login.h"

#include "config/embedded_config.h"
#include "main/command_line.h"
#include "platform/process/process.h"
#include "platform/toolkit/dialog.h"

namespace orvel {

std::string start_at_login_file_name(const EmbeddedConfig& config) {
  return config.identifier + ".desktop";
}

AutostartEntry start_at_login_entry(const EmbeddedConfig& config, const std::string& executable) {
  return AutostartEntry{
      .name = config.product_name,
      .comment = "Starts " + config.product_name + " in the background when you log in",
      .icon = config.identifier,
      .executable = executable,
      .option = std::string(kBackgroundOption),
  };
}

// A folder that cannot be determined counts as off; the reason is dropped here and reported only
// by a switch.
bool start_at_login_enabled(const EmbeddedConfig& config) {
  auto folder = autostart_folder(autostart_environment_from_process());
  return folder && autostart_entry_present(*folder, start_at_login_file_name(config));
}

Result<void> switch_start_at_login(const EmbeddedConfig& config) {
  const std::string file_name = start_at_login_file_name(config);
  auto folder = autostart_folder(autostart_environment_from_process());
  // Without a folder this is false, so that failure reads "could not be turned on".
  const bool enabled = folder && autostart_entry_present(*folder, file_name);
  const std::string failed = enabled ? "Start at Login could not be turned off: "
                                     : "Start at Login could not be turned on: ";
  if (!folder) return fail(failed + folder.error().message);
  Result<void> done;
  if (enabled) {
    done = remove_autostart_entry(*folder, file_name);
  } else {
    // The launcher of this very copy: a bundle's own path, or the installed program's.
    auto executable = running_executable_path();
    if (!executable) return fail(failed + executable.error().message);
    // The text is complete before the write starts, so a failure up to here leaves any existing
    // file untouched.
    auto text = autostart_entry_text(start_at_login_entry(config, *executable));
    if (!text) return fail(failed + text.error().message);
    done = write_autostart_entry(*folder, file_name, *text);
  }
  if (!done) return fail(failed + done.error().message);
  return {};
}

void choose_start_at_login(const AppHandle& app, const EmbeddedConfig& config) {
  auto switched = switch_start_at_login(config);
  if (switched) return;
  MessageDialog dialog;
  dialog.title = kStartAtLoginLabel;
  dialog.message = switched.error().message;
  dialog.kind = DialogKind::Error;
  dialog.accept_label = "OK";
  // The dialog only informs, so its answer is ignored.
  app.ask_then(dialog, [](bool) {});
}

}  // namespace orvel
