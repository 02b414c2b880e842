// classify_url against the compiled-in APP_ORIGIN of the local build. The cases are built from
// APP_ORIGIN at run time, so they hold for an origin with or without a port of its own.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/embedded_config.h"
#include "page/link_routing.h"
#include "support/url.h"

namespace orvel {
namespace {

struct Case {
  std::string url;
  LinkKind kind;
};

std::string kind_name(LinkKind kind) {
  switch (kind) {
    case LinkKind::App:
      return "App";
    case LinkKind::External:
      return "External";
    case LinkKind::Other:
      return "Other";
  }
  return "?";
}

std::string upper(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

struct AppParts {
  std::string origin;
  std::string hostname;  // H
  std::string port;      // "" when APP_ORIGIN uses 443
};

AppParts app_parts() {
  auto url = parse_url(APP_ORIGIN);
  EXPECT_TRUE(url) << "APP_ORIGIN does not parse";
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->origin(), APP_ORIGIN) << "APP_ORIGIN is not written as its origin serialises";
  return {APP_ORIGIN, url->hostname(), url->port()};
}

std::vector<Case> cases() {
  const AppParts app = app_parts();
  const std::string& h = app.hostname;
  const std::string port_part = app.port.empty() ? "" : ":" + app.port;
  const std::string authority = h + port_part;  // the app's host and port as written in a URL

  std::vector<Case> table = {
      // The application's own addresses.
      {app.origin, LinkKind::App},
      {app.origin + "/", LinkKind::App},
      {app.origin + "/inbox/42?tab=all&q=a%20b#reply", LinkKind::App},
      {upper("https://" + authority) + "/Path", LinkKind::App},
      {"hTTpS://" + upper(h) + port_part + "/", LinkKind::App},
      {"https://user:secret@" + authority + "/account", LinkKind::App},
      {"https://user@" + authority + "/", LinkKind::App},
      {"  https://" + authority + "/padded\n", LinkKind::App},
      {"https://" + authority + "/a b/\xC3\xA9", LinkKind::App},
      // The same host under another scheme or port is someone else.
      {"http://" + authority + "/", LinkKind::External},
      {"http://" + h + "/", LinkKind::External},
      {"https://" + h + ":8444/", LinkKind::External},
      {"https://" + h + ":444/", LinkKind::External},
      {"wss://" + authority + "/socket", LinkKind::Other},
      {"ftp://" + authority + "/", LinkKind::Other},
      // Look-alike hosts.
      {"https://sub." + authority + "/", LinkKind::External},
      {"https://" + h + "." + port_part + "/", LinkKind::External},
      {"https://" + h + ".evil.example/", LinkKind::External},
      {"https://" + authority + "@evil.example/", LinkKind::External},
      {"https://evil.example/?next=" + app.origin, LinkKind::External},
      {"https://example.com/", LinkKind::External},
      {"HTTP://EXAMPLE.COM/a", LinkKind::External},
      {"https://b\xC3\xBC"
       "cher.example/",
       LinkKind::External},
      {"http://192.168.0.1:8080/", LinkKind::External},
      {"https://[::1]/", LinkKind::External},
      // Blob addresses take the origin of the address inside them.
      {"blob:" + app.origin + "/6a1e2c10-7f3b-4c2d-9a8e-1b2c3d4e5f60", LinkKind::App},
      {"blob:https://evil.example/6a1e2c10", LinkKind::Other},
      {"blob:http://" + authority + "/6a1e2c10", LinkKind::Other},
      {"blob:6a1e2c10-7f3b-4c2d-9a8e-1b2c3d4e5f60", LinkKind::Other},
      {"blob:", LinkKind::Other},
      // Schemes that never leave the window and never reach the browser.
      {"about:blank", LinkKind::Other},
      {"about:srcdoc", LinkKind::Other},
      {"data:text/html,<h1>hi</h1>", LinkKind::Other},
      {"javascript:alert(document.domain)", LinkKind::Other},
      {"file:///etc/passwd", LinkKind::Other},
      {"file://" + h + "/etc/passwd", LinkKind::Other},
      {"mailto:someone@example.com", LinkKind::Other},
      {"tel:+15555550100", LinkKind::Other},
      // Not an absolute URL at all.
      {"", LinkKind::Other},
      {"   ", LinkKind::Other},
      {"/inbox/42", LinkKind::Other},
      {"inbox/42", LinkKind::Other},
      {"?q=1", LinkKind::Other},
      {"#top", LinkKind::Other},
      {"//" + authority + "/", LinkKind::Other},
      {"just some words", LinkKind::Other},
      {"https://", LinkKind::Other},
      {"https://" + h + ":99999/", LinkKind::Other},
      {"https://exa mple.com/", LinkKind::Other},
      {"http://[::1/", LinkKind::Other},
  };

  if (app.port.empty()) {
    // The default port spelled out is removed before the origin is serialised.
    table.push_back({"https://" + h + ":443/", LinkKind::App});
    table.push_back({"https://" + h + ":8443/", LinkKind::External});
  } else {
    // With a port of its own, the app's host on the default port is another origin, and the
    // port written with leading zeros is still the app's port.
    table.push_back({"https://" + h + "/", LinkKind::External});
    table.push_back({"https://" + h + ":443/", LinkKind::External});
    table.push_back({"https://" + h + ":0" + app.port + "/", LinkKind::App});
  }
  // A percent-encoded host decodes to the app's host.
  std::string encoded_host = "%" + std::string(1, "0123456789ABCDEF"[h[0] >> 4]) +
                             std::string(1, "0123456789ABCDEF"[h[0] & 0xF]) + h.substr(1);
  table.push_back({"https://" + encoded_host + port_part + "/", LinkKind::App});
  return table;
}

TEST(ClassifyUrl, EveryCaseOfTheTable) {
  for (const Case& c : cases()) {
    EXPECT_EQ(kind_name(classify_url(c.url)), kind_name(c.kind)) << "url: \"" << c.url << "\"";
  }
}

TEST(ClassifyUrl, ComparesTheWholeOrigin) {
  // A prefix or an extension of APP_ORIGIN is not the app, whatever the comparison shortcut.
  const std::string origin = APP_ORIGIN;
  EXPECT_NE(classify_url(origin.substr(0, origin.size() - 1)), LinkKind::App);
  EXPECT_NE(classify_url(origin + "x"), LinkKind::App);
  EXPECT_NE(classify_url(origin + "0"), LinkKind::App);
}

struct Recorder {
  std::vector<std::string> opened;
  std::vector<bool> user_actions;
  BrowserOpener opener() {
    return [this](std::string_view url, bool user_action) {
      opened.emplace_back(url);
      user_actions.push_back(user_action);
    };
  }
};

NavigationRequest request(std::string url) { return NavigationRequest{.url = std::move(url)}; }

TEST(RouteNavigation, AnswersAndHandsOnlyExternalAddressesToTheBrowser) {
  const std::string app = std::string(APP_ORIGIN) + "/inbox";
  {
    Recorder recorder;
    EXPECT_TRUE(route_navigation(request(app), recorder.opener()));
    EXPECT_TRUE(route_navigation(request(APP_ORIGIN), recorder.opener()));
    EXPECT_TRUE(recorder.opened.empty());
  }
  {
    Recorder recorder;
    const std::string external = "https://example.com/a%20b?q=1#x";
    EXPECT_FALSE(route_navigation(request(external), recorder.opener()));
    ASSERT_EQ(recorder.opened.size(), 1u);
    EXPECT_EQ(recorder.opened[0], external);
  }
  {
    Recorder recorder;
    for (const char* other : {"about:blank", "javascript:void(0)", "mailto:a@example.com",
                              "blob:https://example.com/1", "", "/relative"}) {
      EXPECT_FALSE(route_navigation(request(other), recorder.opener())) << other;
    }
    EXPECT_TRUE(recorder.opened.empty());
  }
}

TEST(RouteNewWindow, ExternalGoesToTheBrowserOtherGoesNowhere) {
  // The App branch needs the toolkit's main window and is covered by the GUI tests; the other
  // branches never touch the application, so an empty handle stands in for it.
  const AppHandle no_app(nullptr);
  Recorder recorder;
  route_new_window(no_app, request("http://example.org/"), recorder.opener());
  route_new_window(no_app, request("about:blank"), recorder.opener());
  route_new_window(no_app, request("data:text/plain,x"), recorder.opener());
  route_new_window(no_app, request(""), recorder.opener());
  EXPECT_EQ(recorder.opened, std::vector<std::string>{"http://example.org/"});
}

// The browser is told whether the user caused a hand-over: a gesture without a redirect on
// the way. The routing itself does not depend on it.
TEST(Routing, TellsTheOpenerWhetherTheUserCausedTheHandOver) {
  struct Cause {
    bool gesture;
    bool redirect;
    bool user_action;
  };
  const Cause cases[] = {
      {true, false, true},
      {false, false, false},
      {true, true, false},
      {false, true, false},
  };
  const AppHandle no_app(nullptr);
  const std::string app = std::string(APP_ORIGIN) + "/inbox";
  for (const Cause& c : cases) {
    SCOPED_TRACE(testing::Message() << "gesture " << c.gesture << " redirect " << c.redirect);
    Recorder recorder;
    const NavigationRequest outside{
        .url = "https://example.org/x", .user_gesture = c.gesture, .redirect = c.redirect};
    EXPECT_EQ(caused_by_user(outside), c.user_action);
    EXPECT_FALSE(route_navigation(outside, recorder.opener()));
    route_new_window(no_app, outside, recorder.opener());
    EXPECT_TRUE(route_navigation(
        NavigationRequest{.url = app, .user_gesture = c.gesture, .redirect = c.redirect},
        recorder.opener()));
    EXPECT_FALSE(route_navigation(
        NavigationRequest{.url = "about:blank", .user_gesture = c.gesture, .redirect = c.redirect},
        recorder.opener()));
    EXPECT_EQ(recorder.opened,
              (std::vector<std::string>{"https://example.org/x", "https://example.org/x"}));
    EXPECT_EQ(recorder.user_actions, (std::vector<bool>{c.user_action, c.user_action}));
  }
}

}  // namespace
}  // namespace orvel
