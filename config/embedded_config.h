#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.h"
#include "support/error.h"
#include "support/semver.h"

namespace orvel {

// The application origin exactly as a browser serialises it. A compile-time setting of the
// build, usable before EmbeddedConfig exists.
extern const char APP_ORIGIN[];

struct WindowIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;  // row by row from the top, 8-bit RGBA
};

struct UpdateSettings {
  // The manifest endpoint is computed from it by the update layer (update_endpoint).
  std::string base_url;  // no trailing slash
  std::string pubkey;    // Base64 of a minisign public-key file
  std::string windows_install_mode;
  bool allow_downgrades = false;
  bool require_signed_version = false;
  bool allow_insecure_transport = false;
  bool accept_invalid_certs = false;
  bool accept_invalid_hostnames = false;
};

// Every compiled-in setting of the program. Built once at start-up and never changed.
struct EmbeddedConfig {
  std::string product_name;
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::string package_description;
  std::string package_authors;
  std::string frontend_dist;
  std::vector<std::string> csp_hashes;
  std::vector<std::string> bundle_icons;
  WindowIcon window_icon;
  std::string minimum_macos_version;
  UpdateSettings updater;
  // The page permissions, resolved once from the catalogue and the one capability.
  PermissionTables permissions;

  // The expanded bytes of an embedded asset, or nothing. The only key is "/index.html".
  std::optional<std::string> asset(std::string_view key) const;
};

// Builds the configuration from the compiled-in settings. Start-up calls it once and hands the
// result (or the parts of it that are needed) to whatever needs it.
Result<EmbeddedConfig> assemble_embedded_config();

}  // namespace orvel
