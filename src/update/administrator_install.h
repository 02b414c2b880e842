#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "support/error.h"

namespace orvel {

// The administrator install. A user who may not change the bundle's folder (say a shared
// /opt/Orvel.app) asks root, through polkit, to run the installed, root-owned Orvel executable
// in its install mode. Root takes nothing from the user but the archive and signature bytes and
// the announced version: it reads them once into its own memory, verifies them there with the
// compiled-in key, finds the bundle from its own executable, and unpacks and swaps in a private
// folder beside the bundle. So no process of the user can change what root installs after it
// was checked, and nothing root-owned is left in the user's folders.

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

// The launcher's argument vector: pkexec, its options, the executable and the install mode.
std::vector<std::string> administrator_install_command(const std::filesystem::path& executable,
                                                       const std::filesystem::path& archive_file,
                                                       const std::filesystem::path& signature_file,
                                                       const std::string& version);

// User side: refuses an executable that is not root's alone (root would run what a user can
// change), hands the bytes over in a private temporary folder and runs the launcher with no
// terminal. Fails with "Failed to move the new app into place" and the launcher's or the
// install mode's own message.
Result<void> run_administrator_install(const AdministratorRequest& request);

// Root side: the install mode's whole work, given the arguments after the flag (archive file,
// signature file, version). `executable` is the running executable (/proc/self/exe).
Result<void> administrator_install(const std::vector<std::string>& args,
                                   const std::filesystem::path& executable,
                                   const EmbeddedConfig& config);

// The install mode as a process: runs administrator_install, writes a failure on standard
// error and returns the exit status.
int administrator_install_main(const std::vector<std::string>& args, const EmbeddedConfig& config);

}  // namespace orvel
