#pragma once

#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "support/error.h"
#include "support/url_pattern.h"

namespace orvel {

// --- The catalogue -------------------------------------------------------------------------

// One named permission of a manifest: the commands it allows and denies. Scope entries are
// kept as JSON text; nothing in Orvel grants a scoped permission.
struct Permission {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
  std::optional<std::vector<std::string>> scopes;
};

// The permissions of one command owner: the application itself, a toolkit area or a service.
struct PermissionManifest {
  std::string name;
  // Addressable from a capability as "<name>:default".
  std::optional<std::vector<std::string>> default_set;
  std::map<std::string, Permission> permissions;
};

// The key of the application's own manifest. Its presence makes the application's bare
// commands subject to the permission check.
inline constexpr char APP_MANIFEST_NAME[] = "__app-acl__";

using PermissionCatalogue = std::map<std::string, PermissionManifest>;

// Every manifest Orvel knows: the application's own and one per toolkit area and service.
const PermissionCatalogue& permission_catalogue();

// --- The capability ------------------------------------------------------------------------

// Which permissions the pages of which windows get, and from which pages.
struct Capability {
  std::vector<std::string> windows;      // label globs
  std::vector<std::string> webviews;     // label globs
  bool local = false;                    // pages of the toolkit's local page scheme
  std::vector<std::string> remote_urls;  // URL patterns of remote pages
  // "<manifest>:<permission id>", or "<manifest>:default" for the manifest's default set.
  std::vector<std::string> permissions;
};

// The one capability: window "main", local pages and the application origin, the three
// notification commands the page bridge needs and the badge command.
Capability main_capability();

// --- The resolved tables -------------------------------------------------------------------

struct LocalContext {};

struct RemoteContext {
  std::string pattern_text;  // as written in the capability
  UrlPattern pattern;
};

using GrantContext = std::variant<LocalContext, RemoteContext>;

struct CommandGrant {
  GrantContext context;
  std::vector<std::string> windows;   // label globs
  std::vector<std::string> webviews;  // label globs
};

// Command name -> grants, each list in the order the capability produced it.
using GrantTable = std::map<std::string, std::vector<CommandGrant>>;

struct PermissionTables {
  GrantTable grants;
  GrantTable denials;
  // True when the catalogue holds the application's own manifest, so that bare (application)
  // command names are checked like service commands.
  bool app_manifest_present = false;
};

// The page command name of `command` owned by `manifest`: "plugin:<manifest>|<command>" for a
// service or toolkit area, the bare command for the application's own manifest.
std::string page_command_name(const std::string& manifest, const std::string& command);

// Resolves a capability against the catalogue. Fails on a permission the catalogue lacks or a
// remote pattern that does not parse.
Result<PermissionTables> resolve_capability(const Capability& capability,
                                            const PermissionCatalogue& catalogue);

}  // namespace orvel
