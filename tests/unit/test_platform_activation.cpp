// A launch's activation token on its way to the running instance: which variable wins, what
// passes as a token, the bookkeeping of announced tokens, and the D-Bus bytes of the
// announcement.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/activation_announcement.h"
#include "platform/desktop/activation_token.h"
#include "platform/desktop/dbus_message.h"
#include "platform/desktop/launch_tokens.h"
#include "platform/desktop/session_bus.h"
#include "platform/desktop/unix_socket.h"
#include "support/unique_fd.h"

namespace orvel {
namespace {

using namespace std::string_literals;

// The text is a std::string, not a char pointer, so that a NUL inside it counts. "abc\0def"s
// reaches the check with all seven bytes, where a pointer would end at "abc", which would pass.
struct TokenCase {
  const char* name;
  std::string text;
  bool valid;
};

// Spaces pass, while control bytes, 0x7F and bytes above it do not. The two long entries sit on
// either side of the limit: kMaxActivationTokenBytes characters are still a token, one more is
// not.
const TokenCase kTokenCases[] = {
    {"wlroots token", "4c0e2b9e3f0c4f5e8d1a2b3c4d5e6f70", true},
    {"GNOME token", "gnome-shell/Orvel/2237-3-host_TIME1234", true},
    {"X11 startup id", "openbox-1234-host-orvel-0_TIME98765", true},
    {"one character", "x", true},
    {"with a space", "id with space", true},
    {"empty", "", false},
    {"longest", std::string(kMaxActivationTokenBytes, 'a'), true},
    {"one too long", std::string(kMaxActivationTokenBytes + 1, 'a'), false},
    {"newline", "abc\ndef", false},
    {"tab", "abc\tdef", false},
    {"nul inside", "abc\0def"s, false},
    {"delete", "abc\x7f", false},
    {"UTF-8", "caf\xC3\xA9", false},
};

TEST(ActivationToken, WhatPassesAsAToken) {
  for (const TokenCase& c : kTokenCases) {
    // Failures print the case's name, as the text itself may hold control bytes or be very long.
    EXPECT_EQ(is_activation_token(c.text), c.valid) << c.name;
  }
}

// A null pointer stands for a variable that is not set, which is a different input from an empty
// string. The last two fields hold what token_for_display gives for the same activation on each
// kind of display.
struct LaunchCase {
  const char* name;
  const char* xdg_activation_token;
  const char* desktop_startup_id;
  LaunchActivation expected;
  std::string on_wayland;
  std::string on_x11;
};

// An empty or invalid value counts as not set. The activation token then falls back to the startup
// id, but never the other way round: with "wl-token" alone the startup id stays empty, and so does
// the X11 column.
const LaunchCase kLaunchCases[] = {
    {"nothing set", nullptr, nullptr, {"", ""}, "", ""},
    {"Wayland launcher", "wl-token", nullptr, {"wl-token", ""}, "wl-token", ""},
    // GNOME passes its xdg-activation token as DESKTOP_STARTUP_ID, also on Wayland.
    {"GNOME",
     nullptr,
     "gnome-id_TIME5",
     {"gnome-id_TIME5", "gnome-id_TIME5"},
     "gnome-id_TIME5",
     "gnome-id_TIME5"},
    {"both set", "wl-token", "x-id_TIME7", {"wl-token", "x-id_TIME7"}, "wl-token", "x-id_TIME7"},
    {"empty values", "", "", {"", ""}, "", ""},
    {"empty XDG_ACTIVATION_TOKEN", "", "x-id", {"x-id", "x-id"}, "x-id", "x-id"},
    {"invalid XDG_ACTIVATION_TOKEN", "bad\ntoken", "x-id", {"x-id", "x-id"}, "x-id", "x-id"},
    {"invalid DESKTOP_STARTUP_ID", "wl-token", "bad\x01", {"wl-token", ""}, "wl-token", ""},
    {"both invalid", "\x7f", "\n", {"", ""}, "", ""},
};

TEST(ActivationToken, WhichVariableWins) {
  for (const LaunchCase& c : kLaunchCases) {
    const LaunchActivation activation =
        launch_activation(c.xdg_activation_token, c.desktop_startup_id);
    EXPECT_EQ(activation, c.expected) << c.name;
    // The activation is empty just when both of its fields are, so one usable variable is enough
    // to make it worth announcing. The expected value comes from the table's own fields.
    EXPECT_EQ(activation.empty(),
              c.expected.activation_token.empty() && c.expected.desktop_startup_id.empty())
        << c.name;
    // The flag is true for Wayland, which takes the activation token, and false for X11, which
    // takes the startup id. With both variables set the two calls give different texts.
    EXPECT_EQ(token_for_display(activation, true), c.on_wayland) << c.name;
    EXPECT_EQ(token_for_display(activation, false), c.on_x11) << c.name;
  }
}

TEST(ActivationToken, TimeOfAnX11StartupId) {
  // The time is what follows the last "_TIME", so "a_TIME1_TIME2" gives 2. It has to be digits up
  // to the end of the id: a sign, a trailing letter or no digit at all gives no time. 4294967295
  // is the largest value that fits, and one more is refused rather than wrapped.
  const struct {
    const char* id;
    std::optional<std::uint32_t> time;
  } cases[] = {
      {"openbox-1234-host-orvel-0_TIME98765", 98765u},
      {"_TIME42", 42u},
      {"a_TIME1_TIME2", 2u},
      {"_TIME4294967295", 4294967295u},
      {"_TIME4294967296", std::nullopt},  // beyond the 32 bits of an X server time
      {"no-time", std::nullopt},
      {"x_TIME", std::nullopt},
      {"x_TIME12a", std::nullopt},
      {"x_TIME-1", std::nullopt},
      {"x_TIME+1", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(startup_id_timestamp(c.id), c.time) << c.id;
  }
}

TEST(LaunchTokens, EachTokenGoesToItsOwnLaunchOnce) {
  LaunchTokens tokens;
  tokens.remember(100, "first");
  tokens.remember(200, "second");
  // A process that announced nothing gets an empty text, and asking for it leaves the other tokens
  // in place.
  EXPECT_EQ(tokens.take(300), "");
  EXPECT_EQ(tokens.take(200), "second");
  // Taking a token removes it, so a second launch request from the same process cannot use it
  // again.
  EXPECT_EQ(tokens.take(200), "");
  // A process id used again replaces what it announced before.
  tokens.remember(100, "again");
  EXPECT_EQ(tokens.take(100), "again");
  // "first" was never taken before "again" replaced it. An empty answer here shows that the older
  // token is gone and not waiting behind the newer one.
  EXPECT_EQ(tokens.take(100), "");
  // An empty announcement forgets an older token of the same process.
  tokens.remember(400, "old");
  tokens.remember(400, "");
  EXPECT_EQ(tokens.take(400), "");
}

TEST(LaunchTokens, AnnouncementsWithoutHandOverAreForgotten) {
  LaunchTokens tokens;
  // Three more announcements than the store holds, none of them taken in between. The process ids
  // rise with the order of arrival, so the ids tell which entries were dropped.
  for (int pid = 1; pid <= static_cast<int>(LaunchTokens::kCapacity) + 3; ++pid) {
    tokens.remember(pid, "token-" + std::to_string(pid));
  }
  // The oldest announcements go first: the three beyond capacity push out ids 1, 2 and 3.
  for (int pid = 1; pid <= 3; ++pid) EXPECT_EQ(tokens.take(pid), "") << pid;
  // Ids 4 to kCapacity + 3 are exactly kCapacity tokens, so nothing more than needed was dropped.
  for (int pid = 4; pid <= static_cast<int>(LaunchTokens::kCapacity) + 3; ++pid) {
    EXPECT_EQ(tokens.take(pid), "token-" + std::to_string(pid)) << pid;
  }
}

TEST(SessionBus, WhereTheSessionBusListens) {
  using dbus::BusSocket;
  // A non-empty address decides alone: with only a tcp entry the result is empty even though a
  // runtime directory is given. A null or empty address falls back to "bus" in the runtime
  // directory, which must be an absolute path; a trailing slash there is not doubled.
  const struct {
    const char* name;
    const char* address;
    const char* runtime_dir;
    // The sockets keep the order of the address's entries, and entries that cannot be used are
    // left out. The flag is true for an abstract name and false for a path in the file system.
    std::vector<BusSocket> sockets;
  } cases[] = {
      {"path", "unix:path=/run/user/1000/bus", nullptr, {{"/run/user/1000/bus", false}}},
      {"abstract with guid",
       "unix:abstract=/tmp/dbus-AbC,guid=0123abcd",
       nullptr,
       {{"/tmp/dbus-AbC", true}}},
      {"guid first", "unix:guid=00ff,path=/tmp/bus", nullptr, {{"/tmp/bus", false}}},
      {"escaped", "unix:path=/tmp/a%2cb%3Dc", nullptr, {{"/tmp/a,b=c", false}}},
      {"bad escape", "unix:path=/tmp/a%2", nullptr, {}},
      {"bad escape digits", "unix:path=/tmp/a%zz", nullptr, {}},
      {"several",
       "tcp:host=localhost,port=1;unix:path=/a;unix:abstract=b",
       nullptr,
       {{"/a", false}, {"b", true}}},
      {"only other transports", "tcp:host=localhost,port=1", "/run/user/5", {}},
      {"server-only tmpdir", "unix:tmpdir=/tmp", nullptr, {}},
      {"both path and abstract", "unix:path=/a,abstract=b", nullptr, {}},
      {"empty path", "unix:path=", nullptr, {}},
      {"no address", nullptr, "/run/user/5", {{"/run/user/5/bus", false}}},
      {"empty address", "", "/run/user/5/", {{"/run/user/5/bus", false}}},
      {"relative runtime dir", nullptr, "run/user/5", {}},
      {"nothing", nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbus::session_bus_sockets(c.address, c.runtime_dir), c.sockets) << c.name;
  }
}

TEST(SessionBus, ObjectPathOfAnApplication) {
  EXPECT_EQ(dbus::application_object_path("org.ostrelia.orvel"), "/org/ostrelia/orvel");
  // Dots become slashes, and the hyphen becomes an underscore because an object path may not
  // contain one.
  EXPECT_EQ(dbus::application_object_path("org.example.My-App"), "/org/example/My_App");
}

// The Hello call every connection starts with, byte for byte as a bus reads it
// (little-endian, serial 1).
TEST(SessionBus, HelloOnTheWire) {
  // No argument means an empty body and no signature field, and with no_auto_start false the flags
  // byte stays 0.
  const dbus::MethodCall hello{.destination = "org.freedesktop.DBus",
                               .path = "/org/freedesktop/DBus",
                               .interface = "org.freedesktop.DBus",
                               .member = "Hello",
                               .argument = std::nullopt,
                               .no_auto_start = false};
  // The length 'm' is 109: the fields take 32, 32 and 16 bytes with their padding, and DESTINATION
  // takes 29 without it. The last three NULs pad the header and are not counted. The s suffix on
  // each piece keeps its NUL bytes, at which a plain literal would end.
  const std::string expected =
      "l\x01\x00\x01"s + "\x00\x00\x00\x00"s + "\x01\x00\x00\x00"s + "m\x00\x00\x00"s +
      // PATH
      "\x01\x01o\x00"s + "\x15\x00\x00\x00"s + "/org/freedesktop/DBus\x00"s + "\x00\x00"s +
      // INTERFACE
      "\x02\x01s\x00"s + "\x14\x00\x00\x00"s + "org.freedesktop.DBus\x00"s + "\x00\x00\x00"s +
      // MEMBER
      "\x03\x01s\x00"s + "\x05\x00\x00\x00"s + "Hello\x00"s + "\x00\x00"s +
      // DESTINATION; the header is padded to 8 bytes after it, and the body is empty
      "\x06\x01s\x00"s + "\x14\x00\x00\x00"s + "org.freedesktop.DBus\x00"s + "\x00\x00\x00"s;
  EXPECT_EQ(dbus::encode_method_call(hello, 1), expected);
  // The size follows from the lengths in the first 16 bytes: 16, plus 109 rounded up to 112, plus
  // an empty body makes 128.
  EXPECT_EQ(dbus::message_size(expected), expected.size());
}

TEST(SessionBus, AnnouncementOnTheWire) {
  const LaunchActivation activation = launch_activation("wl", "x_TIME1");
  const dbus::Dictionary data = announcement_platform_data(activation, 4242);
  // The entries are read by index below, so a wrong count has to end the test here.
  ASSERT_EQ(data.size(), 3u);
  EXPECT_EQ(data[0], (std::pair<std::string, dbus::Value>{"activation-token", "wl"s}));
  EXPECT_EQ(data[1], (std::pair<std::string, dbus::Value>{"desktop-startup-id", "x_TIME1"s}));
  // The process id travels as an unsigned number, not as text like the two entries before it. It
  // is the id under which the receiver can look up a token.
  EXPECT_EQ(data[2], (std::pair<std::string, dbus::Value>{std::string(kHandOverPidKey), 4242u}));

  const dbus::MethodCall call{.destination = "a.b",
                              .path = "/a/b",
                              .interface = "org.freedesktop.Application",
                              .member = "Activate",
                              .argument = dbus::Dictionary{{"k", "v"s}, {"n", 7u}},
                              .no_auto_start = true};
  const std::string bytes = dbus::encode_method_call(call, 2);
  EXPECT_EQ(bytes[2], '\x02');  // NO_AUTO_START
  // The a{sv} body: its length, padding to the first entry, then two 8-aligned entries:
  // "k" -> <"v">, "n" -> <uint32 7>.
  const std::string body = "\x28\x00\x00\x00"s + "\x00\x00\x00\x00"s +                  //
                           "\x01\x00\x00\x00k\x00"s + "\x01s\x00"s + "\x00\x00\x00"s +  //
                           "\x01\x00\x00\x00v\x00"s + "\x00\x00\x00\x00\x00\x00"s +     //
                           "\x01\x00\x00\x00n\x00"s + "\x01u\x00"s + "\x00\x00\x00"s +  //
                           "\x07\x00\x00\x00"s;
  // The length 0x28 is 40: the first entry takes 24 bytes with its padding, the second 16. The
  // four bytes of the length itself and the four of padding before the first entry are not part of
  // it, which makes 48 in all.
  ASSERT_EQ(body.size(), 48u);
  // Without this check a message shorter than the body would make the unsigned subtraction below
  // wrap around.
  ASSERT_GE(bytes.size(), body.size());
  EXPECT_EQ(bytes.substr(bytes.size() - body.size()), body);
  EXPECT_EQ(bytes.substr(4, 4), "\x30\x00\x00\x00"s);  // the body's length
  // The padding inside the body is counted from the start of the message, so the expected bytes
  // hold only if the body begins on a multiple of 8.
  EXPECT_EQ((bytes.size() - body.size()) % 8, 0u);     // the body starts 8-aligned
  EXPECT_EQ(dbus::message_size(bytes), bytes.size());
  // The signature field names the body's type.
  EXPECT_NE(bytes.find("\x08\x01g\x00\x05"
                       "a{sv}\x00"s),
            std::string::npos);
}

// A reply as a bus sends it: METHOD_RETURN with REPLY_SERIAL and SENDER fields.
std::string reply(char endian, std::uint8_t type, std::uint32_t reply_serial,
                  const std::string& error_name = "") {
  const bool little = endian == 'l';
  auto u32 = [little](std::uint32_t v) {
    std::string out(4, '\0');
    // Byte i of the value, lowest first, goes to place i or, for big-endian, to place 3 - i. The
    // value 7 becomes 07 00 00 00 or 00 00 00 07.
    for (int i = 0; i < 4; ++i) out[little ? i : 3 - i] = static_cast<char>(v >> (8 * i));
    return out;
  };
  // This field is exactly 8 bytes long, so the next one follows without padding.
  std::string fields = "\x05\x01u\x00"s + u32(reply_serial);
  // SENDER takes 13 bytes, which brings the fields to 21. An error name after it therefore needs
  // three bytes of padding to start at 24.
  fields += "\x07\x01s\x00"s + u32(4) + ":1.1\x00"s;
  if (!error_name.empty()) {
    fields += "\x00\x00\x00"s;  // the next field starts 8-aligned
    fields +=
        "\x04\x01s\x00"s + u32(static_cast<std::uint32_t>(error_name.size())) + error_name + '\0';
  }
  // The fields' length is taken before the header is padded, as the final padding does not count.
  // Without an error name it is 21, and the 37 bytes of header grow to 40. The body is empty and
  // the message's own serial is 9, distinct from the serials it answers in these tests.
  std::string header = std::string(1, endian) + static_cast<char>(type) + "\x00\x01"s + u32(0) +
                       u32(9) + u32(static_cast<std::uint32_t>(fields.size())) + fields;
  while (header.size() % 8 != 0) header.push_back('\0');
  return header;
}

TEST(SessionBus, RepliesAreToldApart) {
  using dbus::MessageHeader;
  using dbus::MessageType;
  // The replacements hit fixed offsets: 1 is the type, 3 the protocol version, and 18 the type
  // letter of the first field, after the 16 fixed bytes, the field's code and its signature
  // length. "truncated" keeps 20 of 40 bytes and so ends inside the fields.
  const struct {
    const char* name;
    std::string message;
    std::optional<MessageHeader> header;
  } cases[] = {
      {"return", reply('l', 2, 2), MessageHeader{MessageType::MethodReturn, 2u, ""}},
      {"big-endian return", reply('B', 2, 7), MessageHeader{MessageType::MethodReturn, 7u, ""}},
      {"error", reply('l', 3, 2, "org.freedesktop.DBus.Error.ServiceUnknown"),
       MessageHeader{MessageType::Error, 2u, "org.freedesktop.DBus.Error.ServiceUnknown"}},
      {"bad endianness", "x" + reply('l', 2, 2).substr(1), std::nullopt},
      {"bad version", reply('l', 2, 2).replace(3, 1, "\x02"), std::nullopt},
      {"bad type", reply('l', 2, 2).replace(1, 1, "\x09"), std::nullopt},
      {"truncated", reply('l', 2, 2).substr(0, 20), std::nullopt},
      {"too short", "l\x02\x00\x01"s, std::nullopt},
      {"unknown field type", reply('l', 2, 2).replace(6 + 12, 1, "d"), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbus::decode_header(c.message), c.header) << c.name;
  }
  EXPECT_EQ(dbus::message_size(reply('l', 2, 2)), reply('l', 2, 2).size());
}

TEST(SessionBus, TheGreetingsAnswer) {
  using dbus::AuthAnswer;
  using dbus::AuthOutcome;
  // The number in an outcome is how many bytes the line used, with its CR LF: "OK 1234abcd" is 11,
  // so 13. What follows belongs to the message stream and must stay unread. An incomplete line
  // uses 0 bytes, so that the caller can add more and ask again. 5000 bytes are too long for a
  // line, whether or not an end arrives.
  const struct {
    const char* name;
    std::string received;
    AuthOutcome outcome;
  } cases[] = {
      {"accepted", "OK 1234abcd\r\n", {AuthAnswer::Accepted, "OK 1234abcd", 13}},
      {"accepted, messages after",
       "OK 1234abcd\r\nl\x02",
       {AuthAnswer::Accepted, "OK 1234abcd", 13}},
      {"refused", "REJECTED EXTERNAL\r\n", {AuthAnswer::Refused, "REJECTED EXTERNAL", 19}},
      {"OK without a space", "OK\r\n", {AuthAnswer::Refused, "OK", 4}},
      {"half a line", "OK 12", {AuthAnswer::Incomplete, "", 0}},
      {"a lone CR", "OK 12\r", {AuthAnswer::Incomplete, "", 0}},
      {"nothing", "", {AuthAnswer::Incomplete, "", 0}},
      {"endless line", std::string(5000, 'x'), {AuthAnswer::Nonsense, "", 0}},
      {"overlong line", std::string(5000, 'x') + "\r\n", {AuthAnswer::Nonsense, "", 0}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(dbus::read_auth_answer(c.received), c.outcome) << c.name;
  }
}

// The stream after Hello: Hello's return, signals and other replies come first and are
// dropped; the first message that decides the call ends the reading.
TEST(SessionBus, TheCallsOutcomeInTheStream) {
  using dbus::CallOutcome;
  using dbus::CallState;
  // Serial 1 belongs to Hello and serial 2 to the call itself. A return for serial 1 is skipped,
  // but an error for it ends the wait, as "Hello refused" shows. Type 4 is a signal and answers
  // nothing.
  const std::string hello_return = reply('l', 2, 1);
  const std::string signal = reply('l', 4, 0);
  const std::string answer = reply('l', 2, 2);
  // Whole messages are removed from the buffer, while a partial one stays for the next read: 20
  // bytes of half an answer remain. Reading stops at the deciding message, so a signal behind it
  // is left. A message with a bad header is removed before it is refused, but bytes that are no
  // message at all stay, here all 19.
  const struct {
    const char* name;
    std::string received;
    CallOutcome outcome;
    std::size_t left;  // bytes of `received` still there afterwards
  } cases[] = {
      {"nothing yet", "", {CallState::Waiting, ""}, 0},
      {"Hello answered", hello_return, {CallState::Waiting, ""}, 0},
      {"returned", hello_return + signal + answer, {CallState::Returned, ""}, 0},
      {"returned, more after",
       hello_return + answer + signal,
       {CallState::Returned, ""},
       signal.size()},
      {"half the answer", hello_return + answer.substr(0, 20), {CallState::Waiting, ""}, 20},
      {"less than a header", hello_return + answer.substr(0, 10), {CallState::Waiting, ""}, 10},
      {"big-endian return", reply('B', 2, 2), {CallState::Returned, ""}, 0},
      {"call failed",
       hello_return + reply('l', 3, 2, "org.freedesktop.DBus.Error.ServiceUnknown"),
       {CallState::Failed, "org.freedesktop.DBus.Error.ServiceUnknown"},
       0},
      {"Hello refused",
       reply('l', 3, 1, "org.freedesktop.DBus.Error.AccessDenied"),
       {CallState::HelloRefused, "org.freedesktop.DBus.Error.AccessDenied"},
       0},
      {"a call to us with our serial", reply('l', 1, 2), {CallState::Waiting, ""}, 0},
      {"not D-Bus", "HTTP/1.1 200 OK\r\n\r\n", {CallState::Malformed, ""}, 19},
      {"bad header",
       hello_return + reply('l', 2, 2).replace(6 + 12, 1, "d"),
       {CallState::Malformed, ""},
       0},
  };
  for (const auto& c : cases) {
    // The call removes what it has read from the string it is given, so it works on a copy of the
    // table's entry.
    std::string received = c.received;
    EXPECT_EQ(dbus::take_call_outcome(received, 1, 2, 1024 * 1024), c.outcome) << c.name;
    EXPECT_EQ(received.size(), c.left) << c.name;
  }
  // A message longer than the caller takes is refused before it arrives in full.
  std::string huge = answer.substr(0, 16);
  // Bytes 4 to 7 hold the body's length, little-endian: 00 00 20 00 is 0x200000, twice the limit
  // of 1024 * 1024 passed below. The 16 bytes present are enough to work out the message's size.
  huge.replace(4, 4, "\x00\x00\x20\x00"s);  // a body of 2 MiB
  EXPECT_EQ(dbus::take_call_outcome(huge, 1, 2, 1024 * 1024).state, CallState::Malformed);
}

// A bus that listens but never accepts: its daemon hangs. With a backlog of none the kernel
// still queues one connection; `fill` more connections than that leaves the backlog full, so
// that a blocking connect() would wait for room forever.
class StuckBus {
 public:
  // A failed step returns early and leaves listening() false. A constructor cannot use gtest's
  // ASSERT macros, so the test has to check listening() and full() before it relies on the bus.
  explicit StuckBus(bool fill) {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char pattern[] = "/tmp/orvel-stuck-bus-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    directory_ = pattern;
    path_ = directory_ + "/bus";
    listener_ = unix_socket::unix_stream_socket();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path is 31 characters long and its NUL makes 32, which fits into sun_path. A longer
    // pattern above has to keep within that field, as memcpy does not check it.
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 0) != 0) {
      listener_.reset();
      return;
    }
    // With nothing queued yet, the one place in the queue is left for the connection of the call
    // under test.
    if (!fill) return;
    for (int i = 0; i < 64 && !full_; ++i) {
      UniqueFd client = unix_socket::unix_stream_socket();
      // A blocking connect() would hang this constructor once the queue is full. Non-blocking, it
      // fails at once, and that failure is the sign the loop waits for.
      unix_socket::set_nonblocking(client.get());
      if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
          0) {
        queued_.push_back(std::move(client));
      } else {
        // EAGAIN alone means a full backlog. Another error leaves the flag false and the loop goes
        // on, at most 64 times, so a bus that never filled up shows in full().
        full_ = errno == EAGAIN;
      }
    }
  }
  // Closing a listening socket does not remove its file, so the directory is deleted with the file
  // in it. The directory's name is empty if it could not be made, and then there is nothing to
  // delete.
  ~StuckBus() {
    queued_.clear();
    listener_.reset();
    if (!directory_.empty()) std::filesystem::remove_all(directory_);
  }

  bool listening() const { return static_cast<bool>(listener_); }
  bool full() const { return full_; }
  const std::string& path() const { return path_; }
  // Wakes whatever still waits on the socket.
  void close() { listener_.reset(); }

 private:
  std::string directory_;
  std::string path_;
  UniqueFd listener_;
  std::vector<UniqueFd> queued_;
  bool full_ = false;
};

// Points the session bus variable at another address for one scope and puts the old state back at
// its end. The environment belongs to the whole process, so an object of this type must outlive
// any call on another thread that reads the variable.
class SessionBusVariable {
 public:
  explicit SessionBusVariable(const std::string& value) {
    // The value is copied right away, because the pointer from getenv may no longer hold once
    // setenv has run.
    if (const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS")) saved_ = old;
    ::setenv("DBUS_SESSION_BUS_ADDRESS", value.c_str(), 1);
  }
  ~SessionBusVariable() {
    if (saved_) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", saved_->c_str(), 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
  }

 private:
  // Empty when the variable was not set before, so that it is unset again rather than left as an
  // empty string.
  std::optional<std::string> saved_;
};

// A hung bus costs a call its limit, never more: whether the daemon's backlog is full (the
// connection itself cannot be made) or the connection was queued and nobody reads it.
TEST(SessionBus, AHungBusFailsTheCallWithinItsLimit) {
  using namespace std::chrono_literals;
  // In the first case the connection cannot be made. In the second it succeeds without an
  // accept(), and only the answer is missing. The different error texts show at which of the two
  // steps the limit struck.
  const struct {
    const char* name;
    bool fill;
    const char* error;
  } cases[] = {
      {"full backlog", true, "does not accept connections"},
      {"queued but never read", false, "did not answer in time"},
  };
  const dbus::MethodCall call{.destination = "org.example.App",
                              .path = "/org/example/App",
                              .interface = "org.freedesktop.Application",
                              .member = "Activate",
                              .argument = dbus::Dictionary{{"activation-token", "t"s}},
                              .no_auto_start = true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StuckBus bus(c.fill);
    ASSERT_TRUE(bus.listening()) << std::strerror(errno);
    // Checks the setup, not the call: in the second case a full queue would produce the first
    // case's error.
    ASSERT_EQ(bus.full(), c.fill);
    const SessionBusVariable variable("unix:path=" + bus.path());
    // The call runs on its own thread so that the test can give up on it. The future is declared
    // after the bus and the variable and is therefore destroyed first, while both still exist.
    auto answer = std::async(std::launch::async, [&] { return call_on_session_bus(call, 1s); });
    // Far beyond the limit: only a call that hangs fails here.
    const bool returned = answer.wait_for(30s) == std::future_status::ready;
    // The future's destructor waits for the thread. Without closing the listener, a hung call
    // would block the test there when the assertion below returns.
    if (!returned) bus.close();
    ASSERT_TRUE(returned) << "the call did not return";
    const Result<void> result = answer.get();
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().message.find(c.error), std::string::npos) << result.error().message;
    // When no connection could be made, the message also names the socket that was tried.
    if (c.fill) {
      EXPECT_NE(result.error().message.find(bus.path()), std::string::npos)
          << result.error().message;
    }
  }
}

}  // namespace
}  // namespace orvel
