#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>

#include "config/embedded_config.h"
#include "support/url.h"
#include "support/utf8.h"
#include "update/bundle_installer.h"
#include "update/signature_verification.h"
#include "update/update_endpoint.h"
#include "update/update_task.h"

namespace orvel {
namespace {

void log_line(const std::string& line) {
  std::fprintf(stderr, "orvel-update: %s\n", line.c_str());
  std::fflush(stderr);
}

Result<std::filesystem::path> running_executable() {
  std::error_code error;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    return fail("could not determine the running executable: " + error.message());
  }
  return exe;
}

// The administrator step runs on the main thread while the task waits for it.
InstallerOptions installer_options(const AppHandle& app) {
  InstallerOptions options;
  options.run_privileged = [app](const std::vector<std::string>& argv) -> Result<void> {
    auto done = std::make_shared<std::promise<Result<void>>>();
    std::future<Result<void>> result = done->get_future();
    app.run_on_main([done, argv] { done->set_value(run_as_administrator(argv)); });
    return result.get();
  };
  return options;
}

// Valid UTF-8 survives decoding and encoding unchanged; invalid bytes become U+FFFD.
bool is_valid_utf8(std::string_view text) { return utf8_encode(utf8_decode(text)) == text; }

}  // namespace

Result<std::string> iteration_endpoint() {
  const char* override_text = std::getenv("ORVEL_UPDATE_ENDPOINT");
  if (override_text != nullptr && is_valid_utf8(override_text)) {
    auto url = parse_url(override_text);
    if (!url) {
      return std::unexpected(url.error());
    }
    if (url->scheme() != "https") {
      return fail(kInsecureEndpointMessage);
    }
    return url->href();
  }
  return update_endpoint(embedded_config());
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

Result<void> run_update_iteration(const AppHandle& app, std::stop_token stop) {
  const EmbeddedConfig& config = embedded_config();
  auto endpoint = iteration_endpoint();
  if (!endpoint) {
    return std::unexpected(endpoint.error());
  }
  auto executable = running_executable();
  if (!executable) {
    return std::unexpected(executable.error());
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

  auto accepted = ask_to_install(app, update);
  if (!accepted) {
    return std::unexpected(accepted.error());
  }
  if (!*accepted) {
    return {};
  }
  auto archive = download_update_archive(update, [] { log_line("downloaded"); }, transfer,
                                         config.updater);
  if (!archive) {
    return std::unexpected(archive.error());
  }
  if (auto verified = verify_update_signature(*archive, update, config.updater.pubkey,
                                              config.updater.require_signed_version);
      !verified) {
    return verified;
  }
  auto bundle = bundle_path_from_executable(*executable);
  if (!bundle) {
    return std::unexpected(bundle.error());
  }
  if (auto installed = install_update_bundle(*archive, *bundle, installer_options(app));
      !installed) {
    return installed;
  }
  log_line("signature verified, installed, restarting");
  app.restart((*bundle / "Contents" / "MacOS" / executable->filename()).string());
}

}  // namespace orvel
