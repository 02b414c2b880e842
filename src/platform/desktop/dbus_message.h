#pragma once

// Just enough of the D-Bus wire format for a launch to make one method call on the session
// bus without loading a D-Bus library: the launcher must stay small and quick.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvel::dbus {

// A Unix socket a bus listens on; an abstract one lives outside the file system.
struct BusSocket {
  std::string path;
  bool abstract = false;

  bool operator==(const BusSocket&) const = default;
};

// The sockets to try, in order, for the session bus: those of the `unix:` entries of
// `address` (DBUS_SESSION_BUS_ADDRESS; values percent-decoded), or without an address,
// "<runtime_dir>/bus" (XDG_RUNTIME_DIR), as the common bus libraries do. Other transports
// are skipped.
std::vector<BusSocket> session_bus_sockets(const char* address, const char* runtime_dir);

// The object path under which an application identifier is exported by convention:
// "org.example.App-1" is "/org/example/App_1".
std::string application_object_path(std::string_view identifier);

// A value of an a{sv} dictionary, as far as a launch needs them.
using Value = std::variant<std::string, std::uint32_t>;
using Dictionary = std::vector<std::pair<std::string, Value>>;

struct MethodCall {
  std::string destination;
  std::string path;
  std::string interface;
  std::string member;
  // The one argument, of signature a{sv}; none for a call without arguments.
  std::optional<Dictionary> argument;
  // Do not start a service to take the call: only a running owner of the name may answer.
  bool no_auto_start = false;
};

// A method call message, little-endian, with the given serial.
std::string encode_method_call(const MethodCall& call, std::uint32_t serial);

enum class MessageType : std::uint8_t { MethodCall = 1, MethodReturn = 2, Error = 3, Signal = 4 };

// The length of the whole message that starts with `head` (at least its first 16 bytes),
// or nothing when those bytes do not start a D-Bus message.
std::optional<std::size_t> message_size(std::string_view head);

struct MessageHeader {
  MessageType type = MessageType::MethodCall;
  std::optional<std::uint32_t> reply_serial;
  std::string error_name;

  bool operator==(const MessageHeader&) const = default;
};

// The parts of a whole message's header that tell a reply apart; nothing when malformed.
std::optional<MessageHeader> decode_header(std::string_view message);

// The bus's answer to the client's authentication, read from the front of `received` (the
// bytes the bus sent so far): one line ending in CR LF.
enum class AuthAnswer { Incomplete, Accepted, Refused, Nonsense };
struct AuthOutcome {
  AuthAnswer answer = AuthAnswer::Incomplete;
  std::string line;      // the line, without its CR LF
  std::size_t used = 0;  // how many bytes of `received` it took

  bool operator==(const AuthOutcome&) const = default;
};
AuthOutcome read_auth_answer(std::string_view received);

// What the messages a bus sent after Hello and a call say about that call.
enum class CallState { Waiting, Returned, HelloRefused, Failed, Malformed };
struct CallOutcome {
  CallState state = CallState::Waiting;
  std::string error_name;  // for HelloRefused and Failed

  bool operator==(const CallOutcome&) const = default;
};

// Takes the whole messages from the front of `received` until one decides the call with
// `call_serial` (its return or its error, or an error answering Hello's `hello_serial`);
// other messages (signals, Hello's return) are dropped. What is left is the start of a message
// not yet whole. A message that is not D-Bus or is longer than `max_message_bytes` is
// Malformed.
CallOutcome take_call_outcome(std::string& received, std::uint32_t hello_serial,
                              std::uint32_t call_serial, std::size_t max_message_bytes);

}  // namespace orvel::dbus
