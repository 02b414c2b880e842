// The page command channel apart from the toolkit: the GUI tests send the same messages from
// real frames; here every outcome is shown with a recording handler.

#include "platform/webview/page_commands.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

namespace orvel {
namespace {

constexpr char kNotify[] = "plugin:notification|notify";

// Allows exactly the notify command, as the real grant table does for the top page.
Result<void> allow_notify_only(const PageCommand& command) {
  // Both the name and the window label must match, so the same command from a window with another
  // label is refused. The label comes from the sender, not from the message, so a page cannot
  // choose it.
  if (command.name == kNotify && command.window_label == "main") return {};
  return fail(refusal_text(command.name));
}

// The channel most tests send through: one registered command whose handler counts its runs and
// keeps the last payload. The handler captures `this`, so a Channel has to stay where it was
// built; a copy's handler would still write to the first object.
struct Channel {
  PageCommands commands;
  int runs = 0;
  std::string seen_payload;

  Channel() {
    commands.set_checker(allow_notify_only);
    commands.register_command(kNotify, [this](const AppHandle&, const PageCommand& command) {
      ++runs;
      seen_payload = command.payload_json;
      return Result<std::string>("null");
    });
  }

  // An empty optional stands for a part the message does not have, which is different from an
  // empty string. The sender carries only the labels and the address; answer() adds the name and
  // the payload, which the checker and the handler then read from the command.
  Result<std::string> send(std::optional<std::string> name, std::optional<std::string> payload,
                           std::optional<std::string> token) {
    PageCommand sender;
    sender.window_label = "main";
    sender.webview_label = "main";
    sender.context.url = "https://localhost:8443/";
    return commands.answer(AppHandle(nullptr), PageMessage{name, payload, token}, sender);
  }
  // Adds this channel's own token, so the message gets past the token test and a test can look at
  // the stages after it.
  Result<std::string> from_bridge(std::string name, std::string payload) {
    return send(name, payload, commands.token());
  }
};

TEST(ChannelToken, IsAFreshSecretPerChannel) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    const std::string token = make_channel_token();
    EXPECT_EQ(token.size(), 64u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    seen.insert(token);
  }
  // The set drops duplicates, so 8 entries after 8 rounds means that no two tokens were equal.
  EXPECT_EQ(seen.size(), 8u);
  // Each channel makes its own token when it is constructed, so one channel's token does not open
  // another.
  EXPECT_NE(PageCommands().token(), PageCommands().token());
}

TEST(ChannelToken, MatchesOnlyItself) {
  const std::string token = make_channel_token();
  EXPECT_TRUE(channel_token_matches(token, token));
  std::string changed = token;
  // The new last character must differ from the old one: an "a" becomes "b", anything else becomes
  // "a". A change in the last place also shows that the comparison goes on to the end.
  changed.back() = changed.back() == 'a' ? 'b' : 'a';
  EXPECT_FALSE(channel_token_matches(token, changed));
  EXPECT_FALSE(channel_token_matches(token, token.substr(1)));
  EXPECT_FALSE(channel_token_matches(token, ""));
  EXPECT_FALSE(channel_token_matches("", "")) << "a channel without a token hears nothing";
}

// A frame that calls the channel directly has no token: whatever it sends is refused with the
// refusal text and runs nothing, even a command the top page may send.
TEST(PageCommandChannel, RefusesMessagesWithoutTheBridgeToken) {
  Channel channel;
  const std::string payload = R"({"options":{"title":"from-frame"}})";
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> token;
    std::string refusal;
  };
  // A command without a handler (e2e_poll) gets the same refusal as a registered one, so the
  // answer does not tell a frame which commands exist. A message without a name is refused as if
  // its name were empty, which leaves two spaces after "Command".
  for (const Case& c : std::vector<Case>{
           {kNotify, std::nullopt, "Command plugin:notification|notify not allowed by ACL"},
           {kNotify, "", "Command plugin:notification|notify not allowed by ACL"},
           {kNotify, std::string(64, '0'), "Command plugin:notification|notify not allowed by ACL"},
           {"e2e_poll", std::nullopt, "Command e2e_poll not allowed by ACL"},
           {std::nullopt, std::nullopt, "Command  not allowed by ACL"},
       }) {
    auto answer = channel.send(c.name, payload, c.token);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().message, c.refusal);
  }
  // A deep or huge payload from a frame is refused just the same, before any look at it.
  auto deep = channel.send(kNotify, std::string(100000, '['), std::nullopt);
  EXPECT_EQ(deep.error().message, "Command plugin:notification|notify not allowed by ACL");
  EXPECT_EQ(channel.runs, 0);

  // The same name and payload as in the refused messages, now with the token: the token alone
  // decides between a refusal and a run.
  auto top = channel.from_bridge(kNotify, payload);
  ASSERT_TRUE(top.has_value()) << top.error().message;
  EXPECT_EQ(*top, "null");
  EXPECT_EQ(channel.runs, 1);
  EXPECT_EQ(channel.seen_payload, payload);
}

TEST(PageCommandChannel, ExactTextsForEachOutcome) {
  Channel channel;
  // Replaces the checker set by the constructor. With that one, every name in the table would stop
  // at the ACL text and the later texts could not be seen.
  channel.commands.set_checker([](const PageCommand&) { return Result<void>(); });
  channel.commands.register_command("e2e_fails", [](const AppHandle&, const PageCommand&) {
    return Result<std::string>(fail("it failed, as it says"));
  });
  struct Case {
    std::string name;
    std::string text;
  };
  // The constructor registered a notification command but nothing for dialog, so
  // "plugin:dialog|message" lacks its plugin while "plugin:notification|show" lacks only the
  // command. A plugin name without "|" gets the plugin text even though notification is known. The
  // failure text of a handler is passed on unchanged.
  for (const Case& c : std::vector<Case>{
           {"plugin:dialog|message", "plugin plugin:dialog|message not found"},
           {"plugin:notification", "plugin plugin:notification not found"},
           {"plugin:notification|show", "Command plugin:notification|show not found"},
           {"e2e_poll", "Command e2e_poll not found"},
           {"e2e_fails", "it failed, as it says"},
       }) {
    auto answer = channel.from_bridge(c.name, "{}");
    ASSERT_FALSE(answer.has_value()) << c.name;
    EXPECT_EQ(answer.error().message, c.text);
  }
}

TEST(PageCommandChannel, PermissionTestComesBeforeLimitsAndLookUp) {
  Channel channel;
  // This message would fail at every stage: it is not allowed, its 2097152 bytes are past the
  // limit of 1048576, and it has no handler. The text that comes back shows which test is made
  // first.
  auto refused = channel.from_bridge("e2e_poll", std::string(2 * 1024 * 1024, ' '));
  EXPECT_EQ(refused.error().message, "Command e2e_poll not allowed by ACL");

  PageCommands unchecked;  // no checker installed: nothing is allowed
  unchecked.register_command(kNotify, [](const AppHandle&, const PageCommand&) {
    ADD_FAILURE() << "ran without a checker";
    return Result<std::string>("null");
  });
  // The token is right and the handler is registered, so the lack of a checker is the one thing
  // left to refuse the command.
  auto answer = unchecked.answer(AppHandle(nullptr), PageMessage{kNotify, "{}", unchecked.token()},
                                 PageCommand{});
  EXPECT_EQ(answer.error().message, "Command plugin:notification|notify not allowed by ACL");
}

TEST(PageCommandChannel, RefusesPayloadsPastTheLimits) {
  Channel channel;
  // Each payload breaks one limit only. This one has about 400000 bytes, well under 1048576, but
  // is nested far deeper than 64 levels; the next is a flat string of 2097154 bytes with its
  // quotes.
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  auto answer = channel.from_bridge(kNotify, R"({"options":{"extra":)" + deep + "}}");
  EXPECT_EQ(answer.error().message,
            "page command refused: the payload is nested deeper than 64 levels");
  answer = channel.from_bridge(kNotify, "\"" + std::string(2 * 1024 * 1024, 'x') + "\"");
  EXPECT_EQ(answer.error().message,
            "page command refused: the payload is larger than 1048576 bytes");
  EXPECT_EQ(channel.runs, 0);

  // No payload at all is an empty argument object.
  ASSERT_TRUE(channel.send(kNotify, std::nullopt, channel.commands.token()).has_value());
  // The handler gets a JSON object even then, so it need not treat a missing payload as a case of
  // its own.
  EXPECT_EQ(channel.seen_payload, "{}");
}

TEST(PageCommandChannel, AHandlerThatThrowsIsAFailureNotACrash) {
  Channel channel;
  // Registering a name again replaces its handler, so the one that throws runs instead of the
  // constructor's.
  channel.commands.register_command(
      kNotify, [](const AppHandle&, const PageCommand&) -> Result<std::string> {
        throw std::runtime_error("resource exhausted");
      });
  auto answer = channel.from_bridge(kNotify, "{}");
  ASSERT_FALSE(answer.has_value());
  // The text of an exception gets a prefix, unlike the text of a failure the handler returns
  // itself.
  EXPECT_EQ(answer.error().message, "page command failed: resource exhausted");
}

}  // namespace
}  // namespace orvel
