#include "update/update_iteration.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include "platform/desktop/program_library.h"
#include "platform/process/runtime.h"
#include "platform/toolkit/dialog.h"
#include "support/utf8.h"
#include "update/administrator_install.h"
#include "update/bundle_installer.h"
#include "update/signature_verification.h"
#include "update/update_endpoint.h"
#include "update/update_log.h"
#include "update/update_restart.h"

namespace orvel {
namespace {

void log_line(const std::string& line) { write_update_log(line); }

constexpr std::string_view kNotABundleLine =
    "this copy is not an application bundle; update it the way it was installed";
// Working folders of an installation that was killed are removed this long after it.
constexpr std::chrono::hours kStaleAfter{24};

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail("could not determine the running executable: " + error.message());
  }
  return exe;
}

// Where the user may not replace the bundle, root installs the same verified release through
// polkit. The task waits for it off the main thread, so the window stays responsive while the
// system asks for the password. Root's installation, still waiting for the verdict on the new
// release, lands in `administrator`.
InstallerOptions installer_options(
    const std::filesystem::path& executable, std::span<const std::uint8_t> archive,
    const UpdateOffer& offer,
    const std::shared_ptr<std::shared_ptr<AdministratorInstallation>>& administrator) {
  InstallerOptions options;
  options.executable_name = executable.filename().string();
  options.program_library = program_library_name();
  options.keep_previous = true;
  options.install_as_administrator = [executable, archive, offer, administrator]() -> Result<void> {
    auto installed =
        run_administrator_install({executable, archive, offer.signature, offer.version});
    if (!installed) return std::unexpected(installed.error());
    *administrator = *installed;
    return {};
  };
  return options;
}

// Removes what killed installations left behind, in the places an installation works in. The
// folder this program runs from stays: after a failed rescue the user runs the old bundle there.
void remove_leftovers(const std::optional<std::filesystem::path>& bundle,
                      const std::filesystem::path& executable) {
  std::error_code ec;
  std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (!ec) remove_stale_update_dirs(temp, kStaleAfter, executable);
  if (bundle) remove_stale_update_dirs(bundle->parent_path(), kStaleAfter, executable);
}

}  // namespace

Result<std::string> iteration_endpoint(const EmbeddedConfig& config) {
  const char* override_text = std::getenv("ORVEL_UPDATE_ENDPOINT");
  if (override_text != nullptr && is_valid_utf8(override_text)) {
    // The override never lowers the bar: https whatever the settings say.
    auto url = parse_update_endpoint(override_text, false);
    if (!url) {
      return std::unexpected(url.error());
    }
    return url->href();
  }
  return update_endpoint(config);
}

std::string install_question(const UpdateOffer& offer) {
  return "Orvel " + offer.version + " is available (you have " + offer.current_version +
         "). Install it and restart Orvel now?";
}

Result<bool> ask_to_install(const AppHandle& app, const UpdateOffer& offer) {
  MessageDialog dialog{"Orvel update", install_question(offer), DialogKind::Info,
                       "Install and restart", "Later"};
  std::future<std::optional<bool>> answer =
      app.runtime().spawn_blocking([app, dialog] { return app.ask(dialog); });
  std::optional<bool> accepted = answer.get();
  if (!accepted) {
    return fail("the update dialog was closed before it was answered");
  }
  return *accepted;
}

Result<void> run_update_iteration(const AppHandle& app, const EmbeddedConfig& config,
                                  std::stop_token stop) {
  // The bundle comes first: a copy outside one only reports a newer release.
  auto executable = running_executable();
  if (!executable) {
    return std::unexpected(executable.error());
  }
  std::optional<std::filesystem::path> bundle;
  if (auto found = bundle_path_from_executable(*executable)) {
    bundle = *found;
  }
  remove_leftovers(bundle, *executable);
  auto endpoint = iteration_endpoint(config);
  if (!endpoint) {
    return std::unexpected(endpoint.error());
  }
  UpdateTransferOptions transfer;
  transfer.stop = stop;
  auto offer = check_for_update({*endpoint}, config.version, config.updater, transfer);
  if (!offer) {
    return std::unexpected(offer.error());
  }
  if (!*offer) {
    return {};
  }
  const UpdateOffer& update = **offer;
  log_line(update.current_version + " -> " + update.version + " available");
  if (!bundle) {
    log_line(std::string(kNotABundleLine));
    return {};
  }

  auto accepted = ask_to_install(app, update);
  if (!accepted) {
    return std::unexpected(accepted.error());
  }
  if (!*accepted) {
    return {};
  }
  auto archive = download_update_archive(
      update, [] { log_line("downloaded"); }, transfer, config.updater);
  if (!archive) {
    return std::unexpected(archive.error());
  }
  if (auto verified = verify_update_signature(*archive, update, config.updater.pubkey,
                                              config.updater.require_signed_version);
      !verified) {
    return verified;
  }
  auto administrator = std::make_shared<std::shared_ptr<AdministratorInstallation>>();
  auto installed = install_update_bundle(
      *archive, *bundle, installer_options(*executable, *archive, update, administrator));
  if (!installed) {
    return std::unexpected(installed.error());
  }
  log_line("signature verified, installed, restarting");
  // After the restart the old process watches the new one: a release that does not come up is
  // replaced by the previous one, which is started again.
  app.restart(update_restart_plan(
      {*bundle, *executable, *installed, *administrator, update.version}, log_line));
}

}  // namespace orvel
