#include "page/notification_bridge.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orvel {
namespace {

// Options objects a page may send, each accepted.
struct GoodCase {
  std::string json;
  std::optional<std::string> title;
  std::optional<std::string> body;
  std::optional<std::string> sound;
};

void PrintTo(const GoodCase& c, std::ostream* os) { *os << c.json; }

class GoodOptions : public testing::TestWithParam<GoodCase> {};

TEST_P(GoodOptions, Decodes) {
  const GoodCase& c = GetParam();
  auto options = decode_notification_options(c.json);
  ASSERT_TRUE(options.has_value()) << c.json << ": " << options.error().message;
  EXPECT_EQ(options->title, c.title);
  EXPECT_EQ(options->body, c.body);
  EXPECT_EQ(options->sound, c.sound);
}

INSTANTIATE_TEST_SUITE_P(
    Table, GoodOptions,
    testing::Values(
        GoodCase{R"({})", {}, {}, {}}, GoodCase{R"({"title":"Hi"})", "Hi", {}, {}},
        // Null counts as absent for every text key.
        GoodCase{
            R"({"title":null,"body":null,"sound":null,"icon":null,"channelId":null})", {}, {}, {}},
        GoodCase{R"({"title":"T","body":"B","sound":"bell"})", "T", "B", "bell"},
        // What browsers accept: keys outside the table are ignored, the icon is carried.
        GoodCase{R"({"title":"T","body":"B","icon":"/i.png","tag":"t","data":{"x":[1]},)"
                 R"("requireInteraction":true,"badge":5,"vibrate":[1,2]})",
                 "T",
                 "B",
                 {}},
        GoodCase{R"({"id":-2147483648,"largeBody":"l","summary":"s","actionTypeId":"a",)"
                 R"("group":"g","largeIcon":"i","iconColor":"#fff","groupSummary":false,)"
                 R"("ongoing":true,"autoCancel":false,"silent":true,"inboxLines":[],)"
                 R"("attachments":[{"id":"a","url":"https://x/y.png","extra":1}],)"
                 R"("extra":{},"schedule":{"at":{"date":"2020-01-01"}}})",
                 {},
                 {},
                 {}},
        GoodCase{R"({"id":2147483647,"inboxLines":["a","b"],"attachments":[]})", {}, {}, {}},
        // Any integer a page sends: past 32 bits (Date.now()), the safe-integer bounds, and
        // the exponent form JSON.stringify writes from 1e21 on.
        GoodCase{R"({"id":2147483648})", {}, {}, {}},
        GoodCase{R"({"id":1781645734123,"title":"now"})", "now", {}, {}},
        GoodCase{R"({"id":9007199254740991})", {}, {}, {}},
        GoodCase{R"({"id":-9007199254740991})", {}, {}, {}},
        GoodCase{R"({"id":18446744073709551615})", {}, {}, {}},
        GoodCase{R"({"id":1e+21})", {}, {}, {}},
        // Unicode and escapes survive.
        GoodCase{R"({"title":"Caf\u00e9 \"x\"","body":"line\nline"})",
                 "Caf\xc3\xa9 \"x\"",
                 "line\nline",
                 {}}));

TEST(NotificationOptions, CarriesTheAcceptedKeys) {
  auto options = decode_notification_options(
      R"({"id":7,"silent":true,"inboxLines":["a"],"attachments":[{"id":"i","url":"u"}],)"
      R"("extra":{"k":1}})");
  ASSERT_TRUE(options.has_value());
  EXPECT_EQ(options->id, 7);
  EXPECT_EQ(options->silent, true);
  EXPECT_EQ(options->inbox_lines, std::vector<std::string>{"a"});
  ASSERT_TRUE(options->attachments.has_value());
  ASSERT_EQ(options->attachments->size(), 1u);
  EXPECT_EQ((*options->attachments)[0].id, "i");
  EXPECT_EQ((*options->attachments)[0].url, "u");
  EXPECT_EQ(options->extra, R"({"k":1})");
}

// Options objects refused with the text the page's promise rejects with.
struct BadCase {
  std::string json;
  std::string error;
};

void PrintTo(const BadCase& c, std::ostream* os) { *os << c.json; }

class BadOptions : public testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, Refuses) {
  const BadCase& c = GetParam();
  auto options = decode_notification_options(c.json);
  ASSERT_FALSE(options.has_value()) << c.json;
  EXPECT_EQ(options.error().message, c.error);
}

constexpr char kPrefix[] = "invalid notification options: ";

INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    testing::Values(
        BadCase{R"({"body":5})",
                std::string(kPrefix) + "`body` must be text or null, got a number"},
        BadCase{R"({"title":true})",
                std::string(kPrefix) + "`title` must be text or null, got a boolean"},
        BadCase{R"({"sound":{}})",
                std::string(kPrefix) + "`sound` must be text or null, got an object"},
        BadCase{R"({"iconColor":["x"]})",
                std::string(kPrefix) + "`iconColor` must be text or null, got a list"},
        // Null is accepted only for text keys.
        BadCase{R"({"id":null})", std::string(kPrefix) + "`id` must be an integer, got null"},
        BadCase{R"({"id":1.5})", std::string(kPrefix) + "`id` must be an integer, got a number"},
        BadCase{R"({"id":-0.25})", std::string(kPrefix) + "`id` must be an integer, got a number"},
        BadCase{R"({"id":"1"})", std::string(kPrefix) + "`id` must be an integer, got text"},
        BadCase{R"({"silent":null})",
                std::string(kPrefix) + "`silent` must be a boolean, got null"},
        BadCase{R"({"ongoing":1})",
                std::string(kPrefix) + "`ongoing` must be a boolean, got a number"},
        BadCase{R"({"inboxLines":"a"})",
                std::string(kPrefix) + "`inboxLines` must be a list of texts, got text"},
        BadCase{R"({"inboxLines":["a",2]})",
                std::string(kPrefix) + "`inboxLines` must be a list of texts, got a number"},
        BadCase{R"({"attachments":{}})",
                std::string(kPrefix) +
                    "`attachments` must be a list of objects with text `id` and `url`, got an "
                    "object"},
        BadCase{R"({"attachments":[{"id":"a"}]})",
                std::string(kPrefix) +
                    "`attachments` must be a list of objects with text `id` and `url`, an item "
                    "lacks `url`"},
        BadCase{R"({"attachments":[{"id":1,"url":"u"}]})",
                std::string(kPrefix) + "`attachments[].id` must be text, got a number"},
        BadCase{R"({"extra":null})", std::string(kPrefix) + "`extra` must be an object, got null"},
        BadCase{R"({"schedule":[]})",
                std::string(kPrefix) + "`schedule` must be an object, got a list"},
        BadCase{R"("title")", std::string(kPrefix) + "expected an object, got text"},
        BadCase{R"(null)", std::string(kPrefix) + "expected an object, got null"},
        BadCase{R"({"title":)", std::string(kPrefix) + "not valid JSON"}));

TEST(NotificationOptions, KeepsTheIdAsThePageSentIt) {
  EXPECT_EQ(decode_notification_options(R"({"id":1781645734123})")->id, 1781645734123.0);
  EXPECT_EQ(decode_notification_options(R"({"id":-9007199254740991})")->id, -9007199254740991.0);
  EXPECT_EQ(decode_notification_options(R"({"id":1e+21})")->id, 1e21);
}

// Payloads that once ended the program: the reading and writing of JSON recursed once per
// level. They are refused before any parsing.
TEST(NotifyArguments, RefusesDeepAndLargePayloadsWithoutParsing) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  for (const std::string& payload : {R"({"options":{"extra":{"x":)" + deep + "}}}",
                                     R"({"options":{"title":"t","inboxLines":)" + deep + "}}"}) {
    auto decoded = decode_notify_arguments(payload);
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error().message,
              "page command refused: the payload is nested deeper than 64 levels");
  }
  EXPECT_FALSE(decode_notification_options(deep).has_value());

  const std::string large =
      R"({"options":{"title":"t","body":")" + std::string(2 * 1024 * 1024, 'b') + "\"}}";
  EXPECT_EQ(decode_notify_arguments(large).error().message,
            "page command refused: the payload is larger than 1048576 bytes");

  // Nesting within the limit, the "extra" object written back as text included, is fine.
  std::string extra = "{\"k\":1}";
  for (int level = 0; level < 60; ++level) extra = "{\"k\":" + extra + "}";
  auto within = decode_notify_arguments(R"({"options":{"extra":)" + extra + "}}");
  ASSERT_TRUE(within.has_value()) << within.error().message;
  EXPECT_EQ(within->extra, extra);
}

TEST(NotifyArguments, TakesTheOptionsKey) {
  auto options = decode_notify_arguments(R"({"options":{"title":"T","body":"B"}})");
  ASSERT_TRUE(options.has_value()) << options.error().message;
  EXPECT_EQ(options->title, "T");
  EXPECT_EQ(options->body, "B");

  EXPECT_EQ(decode_notify_arguments(R"({"title":"T"})").error().message,
            "invalid notify arguments: missing key `options`");
  EXPECT_EQ(decode_notify_arguments(R"([])").error().message,
            "invalid notify arguments: expected an object, got a list");
  EXPECT_EQ(decode_notify_arguments(R"({"options":{"body":5}})").error().message,
            "invalid notification options: `body` must be text or null, got a number");
}

TEST(BuildNotification, TitleFallsBackToTheProductName) {
  NotificationOptions options;
  options.body = "B";
  Notification n = build_notification(options, "Orvel");
  EXPECT_EQ(n.title, "Orvel");
  EXPECT_EQ(n.body, "B");
  EXPECT_FALSE(n.sound.has_value());

  options.title = "";
  EXPECT_EQ(build_notification(options, "Orvel").title, "") << "an empty title is a title";
  options.title = "Hello";
  options.body.reset();
  n = build_notification(options, "Orvel");
  EXPECT_EQ(n.title, "Hello");
  EXPECT_EQ(n.body, "");
}

TEST(BuildNotification, MapsTheSoundName) {
  struct Case {
    std::optional<std::string> given;
    std::optional<std::string> posted;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, std::nullopt},
           {"", std::nullopt},
           {"NSUserNotificationDefaultSoundName", "message-new-instant"},
           {"nsusernotificationdefaultsoundname", "nsusernotificationdefaultsoundname"},
           {"bell", "bell"},
       }) {
    NotificationOptions options;
    options.sound = c.given;
    EXPECT_EQ(build_notification(options, "Orvel").sound, c.posted)
        << (c.given ? *c.given : "(none)");
  }
}

// The notification service itself talks D-Bus and is exercised by the GUI tests; here a
// recording desktop stands in for it to show what the bridge hands over and when.
struct RecordingDesktop {
  std::vector<Notification> posted;
  std::vector<std::uint32_t> withdrawn;
  std::vector<std::string> shown;  // the activation token of each time the window was shown
  std::vector<std::pair<std::uint64_t, std::string>> scripts;  // document, script
  std::uint64_t document = 1;

  NotificationDesktop desktop() {
    NotificationDesktop d;
    d.post = [this](const AppHandle&, const Notification& n) { posted.push_back(n); };
    d.withdraw = [this](const AppHandle&, std::uint32_t id) { withdrawn.push_back(id); };
    d.show_window = [this](const AppHandle&, const std::string& token) { shown.push_back(token); };
    d.current_document = [this](const AppHandle&) { return document; };
    d.run_in_page = [this](const AppHandle&, std::uint64_t doc, const std::string& script) {
      scripts.emplace_back(doc, script);
    };
    return d;
  }
};

PageCommand notify_command(std::string payload, std::uint64_t document = 1) {
  PageCommand command{NOTIFY_COMMAND, "main", "main", {}, std::move(payload)};
  command.document = document;
  return command;
}

TEST(NotifyHandler, PostsTheDecodedNotificationAndAnswersNull) {
  RecordingDesktop rec;
  auto ledger = std::make_shared<NotificationLedger>();
  CommandHandler notify = make_notify_handler("Orvel", ledger, rec.desktop());
  const AppHandle app(nullptr);

  auto answer = notify(app, notify_command(R"({"options":{"title":"Hi"}})"));
  ASSERT_TRUE(answer.has_value()) << answer.error().message;
  EXPECT_EQ(*answer, "null");
  ASSERT_EQ(rec.posted.size(), 1u);
  EXPECT_EQ(rec.posted[0].title, "Hi");
  EXPECT_EQ(rec.posted[0].body, "");
  EXPECT_FALSE(rec.posted[0].sound.has_value());
  EXPECT_EQ(rec.posted[0].replaces_id, 0u);

  ASSERT_TRUE(notify(app, notify_command(R"({"options":{}})")).has_value());
  ASSERT_EQ(rec.posted.size(), 2u);
  EXPECT_EQ(rec.posted[1].title, "Orvel");
}

TEST(NotifyHandler, PostsNothingForBadArguments) {
  struct Case {
    const char* payload;
    const char* error;
  };
  for (const Case& c : {
           Case{R"({"options":{"body":5}})",
                "invalid notification options: `body` must be text or null, got a number"},
           Case{R"({"options":{},"tag":3})",
                "invalid notify arguments: `tag` must be text, got "
                "a number"},
           Case{R"({"options":{},"instance":0})",
                "invalid notify arguments: `instance` must be a positive integer"},
           Case{R"({"options":{},"instance":1.5})",
                "invalid notify arguments: `instance` must be a positive integer"},
           Case{R"({"options":{},"instance":"1"})",
                "invalid notify arguments: `instance` must be a positive integer"},
       }) {
    RecordingDesktop rec;
    CommandHandler notify =
        make_notify_handler("Orvel", std::make_shared<NotificationLedger>(), rec.desktop());
    auto answer = notify(AppHandle(nullptr), notify_command(c.payload));
    ASSERT_FALSE(answer.has_value()) << c.payload;
    EXPECT_EQ(answer.error().message, c.error);
    EXPECT_TRUE(rec.posted.empty()) << c.payload;
  }
}

// A page's notification from posting to its end, through the handlers and the server's reports
// as the bridge sees them.
TEST(NotificationBridge, SameTagReplacesTheShownNotification) {
  RecordingDesktop rec;
  auto ledger = std::make_shared<NotificationLedger>();
  CommandHandler notify = make_notify_handler("Orvel", ledger, rec.desktop());
  const AppHandle app(nullptr);
  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"tag":"chat","instance":1})")));
  rec.posted[0].posted(7);
  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"tag":"chat","instance":2})")));
  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"tag":"other","instance":3})")));
  EXPECT_EQ(rec.posted[1].replaces_id, 7u);
  EXPECT_EQ(rec.posted[2].replaces_id, 0u);
  rec.posted[1].posted(7);
  // The notification now belongs to the second instance.
  handle_notification_event(app, *ledger, rec.desktop(), {NotificationEventKind::Clicked, 7, {}});
  ASSERT_EQ(rec.scripts.size(), 1u);
  EXPECT_EQ(rec.scripts[0].second, "__orvel_notification_event(2, 'click');");
  EXPECT_TRUE(rec.withdrawn.empty());
}

TEST(NotificationBridge, ClickShowsTheWindowWithTheTokenAndTellsTheInstance) {
  RecordingDesktop rec;
  auto ledger = std::make_shared<NotificationLedger>();
  CommandHandler notify = make_notify_handler("Orvel", ledger, rec.desktop());
  const AppHandle app(nullptr);
  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"instance":4})")));
  rec.posted[0].posted(9);
  handle_notification_event(app, *ledger, rec.desktop(),
                            {NotificationEventKind::ActivationToken, 9, "token-9"});
  handle_notification_event(app, *ledger, rec.desktop(), {NotificationEventKind::Clicked, 9, {}});
  EXPECT_EQ(rec.shown, std::vector<std::string>{"token-9"});
  ASSERT_EQ(rec.scripts.size(), 1u);
  EXPECT_EQ(rec.scripts[0],
            (std::pair<std::uint64_t, std::string>{1, "__orvel_notification_event(4, 'click');"}));
  handle_notification_event(app, *ledger, rec.desktop(), {NotificationEventKind::Closed, 9, {}});
  ASSERT_EQ(rec.scripts.size(), 2u);
  EXPECT_EQ(rec.scripts[1].second, "__orvel_notification_event(4, 'close');");
  EXPECT_EQ(ledger->size(), 0u);
}

TEST(NotificationBridge, AfterNavigationAClickOnlyShowsTheWindow) {
  RecordingDesktop rec;
  auto ledger = std::make_shared<NotificationLedger>();
  CommandHandler notify = make_notify_handler("Orvel", ledger, rec.desktop());
  const AppHandle app(nullptr);
  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"instance":1})", 1)));
  rec.posted[0].posted(3);
  rec.document = 2;  // the page navigated
  handle_notification_event(app, *ledger, rec.desktop(), {NotificationEventKind::Clicked, 3, {}});
  EXPECT_EQ(rec.shown, std::vector<std::string>{""});
  EXPECT_TRUE(rec.scripts.empty());
  // A notification the bridge never posted (a download's) still leads back to the window.
  handle_notification_event(app, *ledger, rec.desktop(), {NotificationEventKind::Clicked, 99, {}});
  EXPECT_EQ(rec.shown.size(), 2u);
  EXPECT_TRUE(rec.scripts.empty());
}

// The engine posts the service worker's notifications; the backend keeps their tokens and
// hands a click on one with its token, which the ledger knows nothing of.
TEST(NotificationBridge, AWorkerNotificationsClickShowsTheWindowWithItsOwnToken) {
  RecordingDesktop rec;
  auto ledger = std::make_shared<NotificationLedger>();
  CommandHandler notify = make_notify_handler("Orvel", ledger, rec.desktop());
  const AppHandle app(nullptr);
  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"instance":1})")));
  rec.posted[0].posted(5);
  handle_notification_event(app, *ledger, rec.desktop(),
                            {NotificationEventKind::Clicked, 40, "worker-token"});
  EXPECT_EQ(rec.shown, std::vector<std::string>{"worker-token"});
  EXPECT_TRUE(rec.scripts.empty());
  // The page's own notification keeps the token the ledger noted for it.
  handle_notification_event(app, *ledger, rec.desktop(),
                            {NotificationEventKind::ActivationToken, 5, "page-token"});
  handle_notification_event(app, *ledger, rec.desktop(),
                            {NotificationEventKind::Clicked, 5, "stale"});
  EXPECT_EQ(rec.shown, (std::vector<std::string>{"worker-token", "page-token"}));
}

TEST(CancelHandler, WithdrawsNowOrOnceTheIdIsKnown) {
  RecordingDesktop rec;
  auto ledger = std::make_shared<NotificationLedger>();
  CommandHandler notify = make_notify_handler("Orvel", ledger, rec.desktop());
  CommandHandler cancel = make_cancel_handler(ledger, rec.desktop());
  const AppHandle app(nullptr);
  PageCommand close{CANCEL_COMMAND, "main", "main", {}, R"({"instance":1})"};
  close.document = 1;
  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"instance":1})")));
  EXPECT_EQ(cancel(app, close).value(), "null");
  EXPECT_TRUE(rec.withdrawn.empty());  // no id yet
  rec.posted[0].posted(5);
  EXPECT_EQ(rec.withdrawn, std::vector<std::uint32_t>{5});

  ASSERT_TRUE(notify(app, notify_command(R"({"options":{},"instance":2})")));
  rec.posted[1].posted(6);
  close.payload_json = R"({"instance":2})";
  ASSERT_TRUE(cancel(app, close));
  EXPECT_EQ(rec.withdrawn, (std::vector<std::uint32_t>{5, 6}));
  // Another document's instance with the same number is not this one.
  close.document = 2;
  ASSERT_TRUE(cancel(app, close));
  EXPECT_EQ(rec.withdrawn.size(), 2u);
  close.payload_json = R"({"instance":-1})";
  EXPECT_FALSE(cancel(app, close).has_value());
}

TEST(PermissionHandlers, AlwaysGrant) {
  const AppHandle app(nullptr);
  const PageCommand command{IS_PERMISSION_GRANTED_COMMAND, "main", "main", {}, "{}"};
  EXPECT_EQ(handle_is_permission_granted(app, command).value(), "true");
  EXPECT_EQ(handle_request_permission(app, command).value(), "\"granted\"");
}

}  // namespace
}  // namespace orvel
