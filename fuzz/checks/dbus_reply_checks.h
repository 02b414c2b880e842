/*
 * Puts one arbitrary byte string through six independent checks, and check_dbus_reply_input
 * returns the first problem it meets. Each check reads the same bytes as another kind of input: a
 * message, a stream, a greeting answer, an address, or the fields of a call to encode. With no
 * expected outputs stored, the checks hold the parsers to rules and to themselves: a prefix
 * against the whole, piecewise against at once, encoding against decoding.
 */
#pragma once

// Properties of what the launcher reads from the session bus: the bus's answer to the
// greeting, the messages after Hello (message_size, decode_header, take_call_outcome), and
// the bus address from the environment. Shared by the fuzz target and the regression test.
// Returns "" or what went wrong.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/dbus_message.h"

namespace orvel::fuzz {

// The launcher's own limit for a message from the bus.
inline constexpr std::size_t kDbusReplyLimit = 1024 * 1024;

// A refusal passes, since arbitrary bytes need not be a message; only a reported size is held to
// the rules.
inline std::string check_message_size(std::string_view bytes) {
  const std::optional<std::size_t> size = dbus::message_size(bytes);
  if (!size) return {};
  if (bytes.size() < 16) return "a size for fewer than the 16 bytes of the fixed header";
  if (*size < 16) return "a message shorter than its fixed header";
  if (*size > 128 * 1024 * 1024) return "a size beyond the largest message a bus takes";
  // A stream reader must know how much to wait for once the fixed header is there. The lengths it
  // needs sit within those 16 bytes: with 20 bytes of header fields and a body of 5, 16 + 20 is
  // padded to 40 and the size is 45.
  if (dbus::message_size(bytes.substr(0, 16)) != size) {
    return "the size depends on more than the fixed header";
  }
  return {};
}

inline std::string check_header(std::string_view bytes) {
  const std::optional<dbus::MessageHeader> header = dbus::decode_header(bytes);
  if (!header) return {};
  const std::optional<std::size_t> size = dbus::message_size(bytes);
  if (!size || *size > bytes.size()) return "decoded the header of an incomplete message";
  if (static_cast<std::uint8_t>(header->type) != static_cast<std::uint8_t>(bytes[1])) {
    return "the type is not the message's type byte";
  }
  // The size was found to fit the input above, so this cut keeps the whole message and drops only
  // what follows it.
  if (dbus::decode_header(bytes.substr(0, *size)) != header) {
    return "the header depends on bytes after the message";
  }
  return {};
}

// The bytes of a stream arrive in any pieces: one at a time must come to what all at once does.
inline std::string check_stream(std::string_view bytes) {
  // A copy, because take_call_outcome works on the buffer it is given; what remains in it is
  // compared below.
  std::string whole(bytes);
  const dbus::CallOutcome at_once = dbus::take_call_outcome(whole, 1, 2, kDbusReplyLimit);
  std::string piecewise;
  dbus::CallOutcome outcome;
  for (const char byte : bytes) {
    piecewise.push_back(byte);
    outcome = dbus::take_call_outcome(piecewise, 1, 2, kDbusReplyLimit);
    // The first outcome other than Waiting is final. Later bytes are not fed in, so the leftovers
    // are comparable only when both runs end up waiting.
    if (outcome.state != dbus::CallState::Waiting) break;
  }
  // The loop does not run for an empty input, and a default-made outcome would be compared instead
  // of a real answer.
  if (bytes.empty()) outcome = dbus::take_call_outcome(piecewise, 1, 2, kDbusReplyLimit);
  if (outcome != at_once) return "the outcome depends on how the bytes arrive";
  if (at_once.state == dbus::CallState::Waiting) {
    if (piecewise != whole) return "what is left depends on how the bytes arrive";
    // Waiting is right only while the next message is incomplete: 44 bytes of a 45-byte message
    // may wait, 45 may not. A full fixed header that gives no size must not wait either.
    if (whole.size() >= 16) {
      const std::optional<std::size_t> size = dbus::message_size(whole);
      if (!size || *size <= whole.size()) return "waiting although a whole message is there";
    }
  }
  if ((at_once.state == dbus::CallState::Failed ||
       at_once.state == dbus::CallState::HelloRefused) &&
      at_once.error_name.size() > bytes.size()) {
    return "an error name longer than the input";
  }
  return {};
}

inline std::string check_auth_answer(std::string_view bytes) {
  const dbus::AuthOutcome outcome = dbus::read_auth_answer(bytes);
  switch (outcome.answer) {
    case dbus::AuthAnswer::Incomplete:
      if (bytes.find("\r\n") != std::string_view::npos) return "a whole line left unread";
      return outcome.used == 0 ? "" : "an incomplete answer took bytes";
    case dbus::AuthAnswer::Nonsense:
      return outcome.used == 0 ? "" : "nonsense took bytes";
    case dbus::AuthAnswer::Accepted:
    case dbus::AuthAnswer::Refused:
      // The two extra bytes are the line end: "OK ab\r\nX" gives a line of 5 and takes 7, leaving
      // the X for the next reader.
      if (outcome.used != outcome.line.size() + 2 ||
          bytes.substr(0, outcome.used) != outcome.line + "\r\n") {
        return "the answer is not the first line";
      }
      if (outcome.line.find("\r\n") != std::string::npos) return "the line holds a line end";
      if ((outcome.answer == dbus::AuthAnswer::Accepted) != outcome.line.starts_with("OK ")) {
        return "accepted without OK, or refused with it";
      }
      return {};
  }
  return "an answer of no kind";
}

inline std::string check_address(std::string_view bytes) {
  // The address is passed on as a C string, which ends at the first zero byte. Cutting here keeps
  // the checks below on the same text as the parser.
  const std::string address(bytes.substr(0, bytes.find('\0')));
  const std::vector<dbus::BusSocket> sockets =
      dbus::session_bus_sockets(address.c_str(), "/run/user/1000/");
  if (address.empty()) {
    const std::vector<dbus::BusSocket> fallback{{"/run/user/1000/bus", false}};
    return sockets == fallback ? "" : "without an address the runtime directory's bus is not used";
  }
  // Semicolons separate entries, so "unix:path=/a;unix:path=/b" has one semicolon and two entries.
  // This is an upper bound, as an entry may yield no socket.
  std::size_t entries = 1;
  for (const char c : address) entries += c == ';' ? 1 : 0;
  if (sockets.size() > entries) return "more sockets than entries";
  for (const dbus::BusSocket& socket : sockets) {
    if (socket.path.empty()) return "a socket without a path";
  }
  if (!address.contains("unix:") && !sockets.empty()) return "a socket from no unix: entry";
  return {};
}

// A call made from the input's text (fields split at zero bytes) is measured and decoded as
// the bus would: the whole of it, a method call, no reply serial, no error name.
inline std::string check_encoded_call(std::string_view bytes) {
  std::vector<std::string> parts;
  std::string_view rest = bytes;
  // Stops at six fields and drops the rest; resize then fills missing ones with empty text. An
  // input of "a", a zero byte and "b" gives two fields and four empty ones.
  while (parts.size() < 6) {
    const std::size_t zero = rest.find('\0');
    parts.emplace_back(rest.substr(0, zero));
    if (zero == std::string_view::npos) break;
    rest.remove_prefix(zero + 1);
  }
  parts.resize(6);
  // The added slash keeps the path non-empty and absolute. The fifth field also decides two things
  // at once: when it is non-empty, the call forbids auto-start and carries a dictionary with a
  // text and an integer value.
  dbus::MethodCall call{.destination = parts[0],
                        .path = "/" + parts[1],
                        .interface = parts[2],
                        .member = parts[3],
                        .argument = std::nullopt,
                        .no_auto_start = !parts[4].empty()};
  if (!parts[4].empty()) {
    call.argument = dbus::Dictionary{{parts[4], parts[5]}, {"n", std::uint32_t{7}}};
  }
  const std::string message = dbus::encode_method_call(call, 3);
  // An empty optional differs from every number, so a call that cannot be measured fails here too.
  if (dbus::message_size(message) != message.size()) return "the encoded call's size is wrong";
  const std::optional<dbus::MessageHeader> header = dbus::decode_header(message);
  if (!header) return "the encoded call does not decode";
  if (*header != dbus::MessageHeader{dbus::MessageType::MethodCall, std::nullopt, ""}) {
    return "the encoded call decodes as something else";
  }
  return {};
}

inline std::string check_dbus_reply_input(std::string_view bytes) {
  for (auto check : {check_message_size, check_header, check_stream, check_auth_answer,
                     check_address, check_encoded_call}) {
    if (std::string problem = check(bytes); !problem.empty()) return problem;
  }
  return {};
}

}  // namespace orvel::fuzz
