#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/embedded_config.h"
#include "support/error.h"
#include "update/root_installer.h"

namespace orvel {

// The administrator install. A user who may not change the bundle's folder (say a shared
// /opt/Orvel.app) asks root, through polkit, to run the installed, root-owned Orvel executable
// in its install mode. Root takes nothing from the user but the archive and signature bytes and
// the announced version: it reads them once into its own memory, verifies them there with the
// compiled-in key, finds the bundle from its own executable, and unpacks and swaps in a private
// folder beside the bundle. So no process of the user can change what root installs after it
// was checked, and nothing root-owned is left in the user's folders. Root keeps the previous
// bundle until the user's restart has seen the new release run, and on the user's request puts
// it back (root_installer.h).

// The first argument that selects the install mode.
inline constexpr const char* kAdministratorInstallFlag = "--install-update";

// polkit's launcher, always by its absolute path. The internal text agent is disabled, so that
// without a graphical agent the step fails at once instead of asking on a terminal.
inline constexpr const char* kPkexecProgram = "/usr/bin/pkexec";

struct AdministratorRequest {
  std::filesystem::path executable;  // the running executable, inside the bundle
  std::span<const std::uint8_t> archive;
  std::string signature;  // Base64 of the minisign signature file, as the manifest gave it
  std::string version;    // the announced version
};

// The install mode's second form: run from the kept previous release's own executable, it puts
// that release back (root_installer.h).
inline constexpr const char* kRollBackFlag = "--roll-back";

// The line the install mode writes on standard output once the new bundle is in place, and the
// verdict it then waits for on standard input: the new release runs, the previous bundle can
// go. Anything else, the end of the input or ten minutes without a word keep it.
inline constexpr std::string_view kInstalledLine = "installed";
// Before the installed line, root may write lines with this prefix: what the user's side is to
// log about the installation (say, that the previous bundle could not be kept, and where it is).
inline constexpr std::string_view kNoticePrefix = "notice: ";
inline constexpr std::string_view kRunningVerdict = "running";

// The launcher's argument vector: pkexec, its options, the executable and the install mode.
std::vector<std::string> administrator_install_command(const std::filesystem::path& executable,
                                                       const std::filesystem::path& archive_file,
                                                       const std::filesystem::path& signature_file,
                                                       const std::string& version);
// The same for the roll-back, run from the kept previous release's executable.
std::vector<std::string> administrator_roll_back_command(
    const std::filesystem::path& kept_executable);

// Root's installation, still running on the user's side until the restart has shown whether
// the new release runs. Exactly one of confirm_running and roll_back is meant to be called;
// without either (the process ends, say) root keeps the previous bundle and ends by itself.
class AdministratorInstallation {
 public:
  AdministratorInstallation(pid_t launcher, int verdict_fd, std::filesystem::path executable);
  ~AdministratorInstallation();
  AdministratorInstallation(const AdministratorInstallation&) = delete;
  AdministratorInstallation& operator=(const AdministratorInstallation&) = delete;

  // The new release runs: root removes the previous bundle. Waits until root has ended.
  void confirm_running();
  // The new release did not come up: root keeps the previous bundle and ends, then a second
  // administrator step run from the kept release's own executable puts it back. Returns the
  // executable to start again, the previous release's at the bundle's path.
  Result<std::filesystem::path> roll_back();

 private:
  void settle(bool running);

  pid_t launcher_;
  int verdict_fd_;
  std::filesystem::path executable_;
};

// User side: refuses an executable that is not root's alone, down from "/" (root would run
// what a user can change), hands the bytes over in a private temporary folder and runs the
// launcher with no terminal. Returns once root has put the new bundle in place, with root still
// waiting for the verdict (nothing when the installed release does not wait for one). Fails with
// "Failed to move the new app into place" and the launcher's or the install mode's own message.
Result<std::shared_ptr<AdministratorInstallation>> run_administrator_install(
    const AdministratorRequest& request);

// Root side: the install mode's whole work, given the arguments after the flag (archive file,
// signature file, version; or the roll-back flag alone). `executable` is the running executable
// (/proc/self/exe). Installing keeps the previous bundle; see administrator_install_main for
// the verdict.
Result<RootInstallation> administrator_install(const std::vector<std::string>& args,
                                               const std::filesystem::path& executable,
                                               const EmbeddedConfig& config);

// The install mode as a process: runs administrator_install, writes a failure on standard
// error and returns the exit status. After an installation it writes the installed line and
// waits for the verdict before it ends.
int administrator_install_main(const std::vector<std::string>& args, const EmbeddedConfig& config);

}  // namespace orvel
