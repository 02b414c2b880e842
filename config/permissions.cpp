/*
 * Builds the catalogue of known permissions and resolves a capability against it into two maps,
 * one of allowed and one of denied commands, both keyed by the name a page uses. Each capability
 * entry is looked up in the catalogue, and each command found is combined with each page context.
 * The catalogue is built on first use and shared from then on. The resulting tables copy what they
 * need and keep no pointers into it.
 */
#include "config/permissions.h"

#include <initializer_list>
#include <utility>

#include "config/embedded_config.h"

namespace orvel {

namespace {

// "allow-" or "deny-" followed by the command with each "_" written as "-".
std::string permission_id(std::string_view prefix, std::string_view command) {
  std::string id(prefix);
  for (char c : command) {
    id.push_back(c == '_' ? '-' : c);
  }
  return id;
}

// A manifest with one allow- and one deny- permission per command. With `default_allows`
// the default set holds every allow- permission in command order.
PermissionManifest command_manifest(std::string name, std::initializer_list<const char*> commands,
                                    bool default_allows) {
  PermissionManifest manifest;
  manifest.name = std::move(name);
  std::vector<std::string> defaults;
  for (const char* command : commands) {
    std::string allow = permission_id("allow-", command);
    // The key is spelled with dashes, but the command list keeps the underscores, because the
    // resolved tables are keyed by the command as written: "allow-is-permission-granted" leads to
    // "is_permission_granted".
    manifest.permissions[allow] = Permission{.allow = {command}, .deny = {}, .scopes = {}};
    manifest.permissions[permission_id("deny-", command)] =
        Permission{.allow = {}, .deny = {command}, .scopes = {}};
    // The text can be moved only now, after the map key above was copied from it.
    defaults.push_back(std::move(allow));
  }
  // Without this the set stays absent rather than empty, so an entry such as "window:default" is
  // an error instead of silently granting nothing.
  if (default_allows) {
    manifest.default_set = std::move(defaults);
  }
  return manifest;
}

PermissionCatalogue build_catalogue() {
  PermissionCatalogue catalogue;
  auto add = [&catalogue](PermissionManifest manifest) {
    std::string key = manifest.name;
    // emplace keeps the first manifest of a name, so adding a second one under the same name would
    // have no effect.
    catalogue.emplace(std::move(key), std::move(manifest));
  };
  // The application's own commands exist only for end-to-end test pages of the hosted
  // application; Orvel registers no handler for them and grants none of them.
  add(command_manifest(APP_MANIFEST_NAME, {"e2e_delivered", "e2e_poll", "e2e_res"}, false));
  // The toolkit's own areas.
  add(command_manifest("core", {"version", "name", "identifier", "app_show", "app_hide"}, true));
  add(command_manifest("event", {"listen", "unlisten", "emit", "emit_to"}, true));
  add(command_manifest("window",
                       {"show", "hide", "minimize", "unminimize", "set_focus", "set_title", "close",
                        "is_visible", "is_focused"},
                       false));
  add(command_manifest("webview", {"print", "set_zoom", "reload"}, false));
  // The services start-up registers.
  add(command_manifest("single-instance", {}, false));
  add(command_manifest("opener", {"open_url", "open_path", "reveal_item_in_dir"}, true));
  add(command_manifest("notification",
                       {"is_permission_granted", "request_permission", "notify", "show", "cancel",
                        "cancel_all", "get_pending", "get_active", "remove_active",
                        "register_action_types", "register_listener", "check_permissions"},
                       true));
  // The application's unread badge on its icon, shown by the docks of the desktop.
  add(command_manifest("badge", {"set_app_badge"}, true));
  add(command_manifest("dialog", {"message", "ask", "confirm", "open", "save"}, true));
  add(command_manifest("updater", {"check", "download", "install", "download_and_install"}, true));
  return catalogue;
}

// The permissions a capability entry names: one, or a manifest's default set.
Result<std::vector<const Permission*>> lookup_permissions(const std::string& entry,
                                                          const PermissionCatalogue& catalogue) {
  // The first colon splits the entry: "badge:allow-set-app-badge" gives manifest "badge" and id
  // "allow-set-app-badge". An entry without a colon is looked up whole in the application's own
  // manifest.
  const std::size_t colon = entry.find(':');
  const std::string manifest_name =
      colon == std::string::npos ? std::string(APP_MANIFEST_NAME) : entry.substr(0, colon);
  const std::string id = colon == std::string::npos ? entry : entry.substr(colon + 1);
  const auto manifest = catalogue.find(manifest_name);
  if (manifest == catalogue.end()) {
    return fail("permission `" + entry + "` names the unknown manifest `" + manifest_name + "`");
  }
  std::vector<std::string> ids;
  if (id == "default") {
    if (!manifest->second.default_set) {
      return fail("permission `" + entry + "`: manifest `" + manifest_name +
                  "` has no default set");
    }
    ids = *manifest->second.default_set;
  } else {
    ids = {id};
  }
  // These point into the catalogue passed in, so they are valid only while it lives unchanged.
  std::vector<const Permission*> found;
  for (const std::string& each : ids) {
    const auto permission = manifest->second.permissions.find(each);
    if (permission == manifest->second.permissions.end()) {
      return fail("permission `" + manifest_name + ":" + each + "` not found");
    }
    found.push_back(&permission->second);
  }
  return found;
}

}  // namespace

const PermissionCatalogue& permission_catalogue() {
  // Initialised once, on the first call, even with several threads; the reference stays good until
  // the program's static objects are destroyed.
  static const PermissionCatalogue catalogue = build_catalogue();
  return catalogue;
}

Capability main_capability() {
  // The webview list is left empty, and the grants made from this capability carry it on empty.
  Capability capability;
  capability.windows = {"main"};
  capability.local = true;
  capability.remote_urls = {std::string(APP_ORIGIN) + "/*"};
  // Cancel withdraws a notification the page closes.
  capability.permissions = {"notification:allow-cancel", "notification:allow-is-permission-granted",
                            "notification:allow-notify", "notification:allow-request-permission",
                            "badge:allow-set-app-badge"};
  return capability;
}

// "badge" and "set_app_badge" give "plugin:badge|set_app_badge", while the application's own
// "e2e_poll" stays as it is.
std::string page_command_name(const std::string& manifest, const std::string& command) {
  if (manifest == APP_MANIFEST_NAME) {
    return command;
  }
  return "plugin:" + manifest + "|" + command;
}

// For main_capability there are two contexts, local and one remote pattern, and five permissions
// of one command each, so the result is five grant keys with two grants each and no denials. The
// first error ends the work, and no partial tables are returned.
Result<PermissionTables> resolve_capability(const Capability& capability,
                                            const PermissionCatalogue& catalogue) {
  // Every command a permission names gets one grant per page context: local first, then
  // each remote pattern in the capability's order.
  std::vector<GrantContext> contexts;
  if (capability.local) {
    contexts.emplace_back(LocalContext{});
  }
  for (const std::string& text : capability.remote_urls) {
    auto pattern = UrlPattern::parse(text);
    if (!pattern) {
      return fail("invalid remote URL pattern `" + text + "`: " + pattern.error().message);
    }
    contexts.emplace_back(RemoteContext{text, std::move(*pattern)});
  }

  PermissionTables tables;
  // Taken from the catalogue, not the capability, so it is true even when the capability names no
  // application permission.
  tables.app_manifest_present = catalogue.contains(APP_MANIFEST_NAME);
  auto add_all = [&](GrantTable& table, const std::string& owner,
                     const std::vector<std::string>& commands) {
    for (const std::string& command : commands) {
      // The subscript creates the list on first sight and later entries append to it, with
      // duplicates kept. Naming both "badge:default" and "badge:allow-set-app-badge" under two
      // contexts would give that command four grants.
      auto& grants = table[page_command_name(owner, command)];
      for (const GrantContext& context : contexts) {
        grants.push_back(CommandGrant{context, capability.windows, capability.webviews});
      }
    }
  };
  for (const std::string& entry : capability.permissions) {
    auto permissions = lookup_permissions(entry, catalogue);
    if (!permissions) {
      return std::unexpected(permissions.error());
    }
    // lookup_permissions returns the permissions without their manifest's name, so the entry is
    // split again. Both splits must follow the same rule, or commands would be filed under the
    // wrong owner.
    const std::size_t colon = entry.find(':');
    const std::string owner =
        colon == std::string::npos ? std::string(APP_MANIFEST_NAME) : entry.substr(0, colon);
    for (const Permission* permission : *permissions) {
      add_all(tables.grants, owner, permission->allow);
      // A command that is both allowed and denied lands in both tables; nothing here weighs one
      // against the other.
      add_all(tables.denials, owner, permission->deny);
    }
  }
  return tables;
}

}  // namespace orvel
