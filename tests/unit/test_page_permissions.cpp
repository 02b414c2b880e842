#include "page/page_permissions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "config/permissions.h"

namespace orvel {
namespace {

// The local build's origin, which the tests' configuration is compiled with.
constexpr char kOrigin[] = "https://localhost:8443";
constexpr char kNotify[] = "plugin:notification|notify";
constexpr char kBadge[] = "plugin:badge|set_app_badge";

const PermissionTables& tables() {
  static const PermissionTables resolved = [] {
    auto config = assemble_embedded_config();
    if (!config) {
      ADD_FAILURE() << config.error().message;
      return PermissionTables{};
    }
    return config->permissions;
  }();
  return resolved;
}

PageCommand remote(std::string name, std::string url, std::string window = "main",
                   std::string webview = "main") {
  return PageCommand{std::move(name), std::move(window), std::move(webview),
                     PageContext{false, std::move(url)}, "{}"};
}

PageCommand local(std::string name, std::string window = "main") {
  return PageCommand{std::move(name), window, window,
                     PageContext{true, "orvel://localhost/index.html"}, "{}"};
}

TEST(PageCommandCheck, TheConfigurationUsesTheLocalOrigin) {
  ASSERT_STREQ(APP_ORIGIN, kOrigin) << "the cases below are written for the local build";
}

struct CheckCase {
  std::string what;
  PageCommand command;
  bool allowed;
};

void PrintTo(const CheckCase& c, std::ostream* os) { *os << c.what; }

class PageCommandTable : public testing::TestWithParam<CheckCase> {};

TEST_P(PageCommandTable, AllowsOrRefuses) {
  const CheckCase& c = GetParam();
  auto result = check_page_command(tables(), c.command);
  if (c.allowed) {
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message;
    EXPECT_FALSE(result->empty());
  } else {
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message, "Command " + c.command.name + " not allowed by ACL")
        << c.what;
  }
}

std::string app(std::string_view rest) { return kOrigin + std::string(rest); }

INSTANTIATE_TEST_SUITE_P(
    Table, PageCommandTable,
    testing::Values(
        CheckCase{"origin root", remote(kNotify, app("/")), true},
        CheckCase{"deep path", remote(kNotify, app("/a/b/c/index.html")), true},
        CheckCase{"query and fragment", remote(kNotify, app("/chat?room=1&x=%20#m-42")), true},
        CheckCase{"the other two commands",
                  remote("plugin:notification|request_permission", app("/x")), true},
        CheckCase{"is_permission_granted",
                  remote("plugin:notification|is_permission_granted", app("/")), true},
        CheckCase{"plain http", remote(kNotify, "http://localhost:8443/"), false},
        CheckCase{"other host", remote(kNotify, "https://example.com/"), false},
        CheckCase{"sub-domain", remote(kNotify, "https://sub.localhost:8443/"), false},
        CheckCase{"other port", remote(kNotify, "https://localhost:9443/"), false},
        CheckCase{"default port", remote(kNotify, "https://localhost/"), false},
        CheckCase{"origin as user info", remote(kNotify, "https://localhost:8443@evil.test/"),
                  false},
        CheckCase{"origin as path", remote(kNotify, "https://evil.test/https://localhost:8443/"),
                  false},
        CheckCase{"other site", remote(kNotify, "https://www.example.org/app"), false},
        CheckCase{"about:blank", remote(kNotify, "about:blank"), false},
        CheckCase{"other window", remote(kNotify, app("/"), "settings", "main"), false},
        CheckCase{"window label case", remote(kNotify, app("/"), "Main"), false},
        CheckCase{"window label prefix", remote(kNotify, app("/"), "main2"), false},
        CheckCase{"empty window label", remote(kNotify, app("/"), ""), false},
        CheckCase{"web view label is irrelevant", remote(kNotify, app("/"), "main", "other"), true},
        CheckCase{"local page", local(kNotify), true},
        CheckCase{"local page, other window", local(kNotify, "other"), false},
        CheckCase{"e2e_poll", remote("e2e_poll", app("/")), false},
        CheckCase{"e2e_delivered", remote("e2e_delivered", app("/")), false},
        CheckCase{"e2e_res", local("e2e_res"), false},
        CheckCase{"show is in the default set only", remote("plugin:notification|show", app("/")),
                  false},
        CheckCase{"cancel, for close()", remote("plugin:notification|cancel", app("/")), true},
        CheckCase{"cancel from another site",
                  remote("plugin:notification|cancel", "https://elsewhere.example/"), false},
        CheckCase{"cancel_all", remote("plugin:notification|cancel_all", app("/")), false},
        CheckCase{"dialog", remote("plugin:dialog|message", app("/")), false},
        CheckCase{"opener", remote("plugin:opener|open_url", app("/")), false},
        CheckCase{"command case", remote("plugin:notification|Notify", app("/")), false},
        CheckCase{"service case", remote("plugin:Notification|notify", app("/")), false},
        CheckCase{"prefix case", remote("PLUGIN:notification|notify", app("/")), false},
        // The badge command is granted as the notification commands are.
        CheckCase{"badge", remote(kBadge, app("/chat?room=1#m")), true},
        CheckCase{"badge, local page", local(kBadge), true},
        CheckCase{"badge, other host", remote(kBadge, "https://127.0.0.1:8443/"), false},
        CheckCase{"badge, plain http", remote(kBadge, "http://localhost:8443/"), false},
        CheckCase{"badge, other site", remote(kBadge, "https://example.com/"), false},
        CheckCase{"badge, other window", remote(kBadge, app("/"), "settings", "main"), false},
        CheckCase{"badge, local page, other window", local(kBadge, "other"), false},
        CheckCase{"badge, command case", remote("plugin:badge|Set_app_badge", app("/")), false},
        CheckCase{"badge, other badge command", remote("plugin:badge|clear_app_badge", app("/")),
                  false},
        CheckCase{"unknown command", remote("anything", app("/")), false},
        CheckCase{"empty name", remote("", app("/")), false}),
    [](const testing::TestParamInfo<CheckCase>& param) {
      // Test names from the case description, letters and digits only.
      std::string name;
      for (char ch : param.param.what) {
        name.push_back(std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_');
      }
      return name;
    });

TEST(PageCommandCheck, RefusalNamesTheCommandAsSent) {
  auto result = check_page_command(tables(), remote("e2e_poll", app("/")));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "Command e2e_poll not allowed by ACL");
}

TEST(PageCommandCheck, ReturnsTheMatchingGrantsOnly) {
  auto from_origin = check_page_command(tables(), remote(kNotify, app("/")));
  ASSERT_TRUE(from_origin.has_value());
  ASSERT_EQ(from_origin->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<RemoteContext>((*from_origin)[0].context));

  auto from_local = check_page_command(tables(), local(kNotify));
  ASSERT_TRUE(from_local.has_value());
  ASSERT_EQ(from_local->size(), 1u);
  EXPECT_TRUE(std::holds_alternative<LocalContext>((*from_local)[0].context));
}

TEST(PageCommandCheck, CheckerCarriesTheRefusal) {
  const CommandChecker checker = make_page_command_checker(tables());
  EXPECT_TRUE(checker(remote(kNotify, app("/"))).has_value());
  auto refused = checker(remote(kNotify, "https://example.com/"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Command plugin:notification|notify not allowed by ACL");
}

// Hand-made tables for the parts of the check the shipped tables do not reach.
PermissionTables tables_with(GrantTable grants, GrantTable denials, bool app_manifest) {
  PermissionTables t;
  t.grants = std::move(grants);
  t.denials = std::move(denials);
  t.app_manifest_present = app_manifest;
  return t;
}

RemoteContext remote_context(const std::string& pattern) {
  auto parsed = UrlPattern::parse(pattern);
  EXPECT_TRUE(parsed.has_value()) << pattern;
  return RemoteContext{pattern, std::move(*parsed)};
}

TEST(PageCommandCheck, DenialsWinInTheirContextWhateverTheLabels) {
  const std::string pattern = app("/*");
  const PermissionTables t =
      tables_with({{kNotify,
                    {CommandGrant{LocalContext{}, {"main"}, {}},
                     CommandGrant{remote_context(pattern), {"main"}, {}}}}},
                  {{kNotify, {CommandGrant{LocalContext{}, {"nothing-matches"}, {}}}}}, true);
  EXPECT_FALSE(check_page_command(t, local(kNotify)).has_value());
  EXPECT_TRUE(check_page_command(t, remote(kNotify, app("/"))).has_value());
}

TEST(PageCommandCheck, WebViewPatternsAloneCanGrant) {
  const PermissionTables t =
      tables_with({{kNotify, {CommandGrant{LocalContext{}, {"main"}, {"panel-*"}}}}}, {}, true);
  EXPECT_TRUE(check_page_command(t, local(kNotify, "main")).has_value());
  PageCommand from_panel = local(kNotify, "other");
  from_panel.webview_label = "panel-1";
  EXPECT_TRUE(check_page_command(t, from_panel).has_value());
  from_panel.webview_label = "panel";
  EXPECT_FALSE(check_page_command(t, from_panel).has_value());
}

TEST(PageCommandCheck, BareCommandsPassUncheckedOnlyWithoutTheAppManifest) {
  const PermissionTables without = tables_with({}, {}, false);
  EXPECT_TRUE(check_page_command(without, remote("e2e_poll", "https://example.com/")));
  EXPECT_FALSE(check_page_command(without, remote(kNotify, app("/"))));
  const PermissionTables with = tables_with({}, {}, true);
  EXPECT_FALSE(check_page_command(with, remote("e2e_poll", app("/"))));
}

TEST(LabelGlob, MatchesStarAndQuestionMark) {
  struct Case {
    const char* pattern;
    const char* label;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{
           {"main", "main", true},
           {"main", "Main", false},
           {"main", "main2", false},
           {"main", "mai", false},
           {"main", "", false},
           {"", "", true},
           {"*", "", true},
           {"*", "anything", true},
           {"m*", "main", true},
           {"*n", "main", true},
           {"*x", "main", false},
           {"m?in", "main", true},
           {"m?in", "min", false},
           {"?", "", false},
           {"a*b*c", "aXbYbZc", true},
           {"a*b*c", "aXbYbZ", false},
           {"a*bc", "abcbc", true},
           {"**", "x", true},
           {"[a]", "a", false},
       }) {
    EXPECT_EQ(label_glob_matches(c.pattern, c.label), c.matches)
        << "'" << c.pattern << "' vs '" << c.label << "'";
  }
}

TEST(PermissionTables, GrantExactlyTheNotificationCommandsAndTheBadge) {
  const PermissionTables& t = tables();
  EXPECT_TRUE(t.app_manifest_present);
  EXPECT_TRUE(t.denials.empty());
  std::vector<std::string> names;
  for (const auto& [name, grants] : t.grants) {
    names.push_back(name);
    ASSERT_EQ(grants.size(), 2u) << name;
    EXPECT_TRUE(std::holds_alternative<LocalContext>(grants[0].context)) << name;
    EXPECT_EQ(grants[0].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webviews.empty());
    ASSERT_TRUE(std::holds_alternative<RemoteContext>(grants[1].context)) << name;
    EXPECT_EQ(std::get<RemoteContext>(grants[1].context).pattern_text, app("/*"));
    EXPECT_EQ(grants[1].windows, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[1].webviews.empty());
  }
  EXPECT_EQ(names, (std::vector<std::string>{
                       "plugin:badge|set_app_badge", "plugin:notification|cancel",
                       "plugin:notification|is_permission_granted", "plugin:notification|notify",
                       "plugin:notification|request_permission"}));
}

TEST(PermissionCatalogue, HoldsTheApplicationManifest) {
  const PermissionCatalogue& catalogue = permission_catalogue();
  const auto found = catalogue.find("__app-acl__");
  ASSERT_NE(found, catalogue.end());
  const PermissionManifest& manifest = found->second;
  EXPECT_EQ(manifest.name, "__app-acl__");
  EXPECT_FALSE(manifest.default_set.has_value());
  std::vector<std::string> ids;
  for (const auto& [id, permission] : manifest.permissions) {
    ids.push_back(id);
    const bool allow = id.starts_with("allow-");
    const std::string command = "e2e_" + id.substr(id.rfind('-') + 1);
    EXPECT_EQ(permission.allow,
              allow ? std::vector<std::string>{command} : std::vector<std::string>{})
        << id;
    EXPECT_EQ(permission.deny,
              allow ? std::vector<std::string>{} : std::vector<std::string>{command})
        << id;
    EXPECT_FALSE(permission.scopes.has_value());
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"allow-e2e-delivered", "allow-e2e-poll", "allow-e2e-res",
                                           "deny-e2e-delivered", "deny-e2e-poll", "deny-e2e-res"}));
}

TEST(PermissionCatalogue, NotificationManifestFollowsTheIdentifierRule) {
  const PermissionManifest& manifest = permission_catalogue().at("notification");
  for (const char* command : {"is_permission_granted", "request_permission", "notify"}) {
    std::string id = command;
    std::replace(id.begin(), id.end(), '_', '-');
    EXPECT_EQ(manifest.permissions.at("allow-" + id).allow, std::vector<std::string>{command});
    EXPECT_EQ(manifest.permissions.at("deny-" + id).deny, std::vector<std::string>{command});
  }
  ASSERT_TRUE(manifest.default_set.has_value());
  EXPECT_NE(std::find(manifest.default_set->begin(), manifest.default_set->end(), "allow-show"),
            manifest.default_set->end());
  for (const char* area : {"core", "opener", "dialog", "updater", "single-instance"}) {
    EXPECT_TRUE(permission_catalogue().contains(area)) << area;
  }
}

TEST(ResolveCapability, ExpandsDefaultSetsAndDenials) {
  Capability capability;
  capability.windows = {"*"};
  capability.local = true;
  capability.permissions = {"notification:default", "dialog:deny-message"};
  auto resolved = resolve_capability(capability, permission_catalogue());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_TRUE(resolved->grants.contains("plugin:notification|show"));
  EXPECT_TRUE(resolved->grants.contains("plugin:notification|notify"));
  ASSERT_EQ(resolved->denials.size(), 1u);
  EXPECT_TRUE(resolved->denials.contains("plugin:dialog|message"));
  EXPECT_FALSE(check_page_command(*resolved, local("plugin:dialog|message")).has_value());
  EXPECT_TRUE(check_page_command(*resolved, local("plugin:notification|show", "any")));
}

TEST(ResolveCapability, AppPermissionsGrantBareNames) {
  Capability capability;
  capability.windows = {"main"};
  capability.local = true;
  capability.permissions = {"__app-acl__:allow-e2e-poll"};
  auto resolved = resolve_capability(capability, permission_catalogue());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().message;
  EXPECT_TRUE(check_page_command(*resolved, local("e2e_poll")).has_value());
  EXPECT_FALSE(check_page_command(*resolved, local("e2e_res")).has_value());
}

TEST(ResolveCapability, RefusesUnknownPermissions) {
  struct Case {
    std::string entry;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"nothing:allow-x", "permission `nothing:allow-x` names the unknown manifest `nothing`"},
           {"notification:allow-fly", "permission `notification:allow-fly` not found"},
           {"__app-acl__:default",
            "permission `__app-acl__:default`: manifest `__app-acl__` has "
            "no default set"},
       }) {
    Capability capability;
    capability.permissions = {c.entry};
    auto resolved = resolve_capability(capability, permission_catalogue());
    ASSERT_FALSE(resolved.has_value()) << c.entry;
    EXPECT_EQ(resolved.error().message, c.error);
  }
}

}  // namespace
}  // namespace orvel
