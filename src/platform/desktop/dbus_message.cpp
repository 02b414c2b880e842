/*
 * Builds and reads the few D-Bus messages that one method call needs, working purely on strings:
 * nothing here opens a socket or keeps state between calls. An address becomes an ordered list of
 * sockets, the answer to authentication is cut from the received bytes as one text line, and a
 * call is encoded little-endian with its lengths patched in afterwards. Replies go through
 * take_call_outcome, which frames each with message_size, reads it with decode_header and matches
 * its reply serial to the serials the calls were sent with.
 */
#include "platform/desktop/dbus_message.h"

namespace orvel::dbus {

namespace {

// The largest message a bus accepts (128 MiB).
constexpr std::size_t kMaxMessageBytes = 128 * 1024 * 1024;

// The numbers are fixed by the D-Bus wire format. Decoding keeps only kErrorName and kReplySerial;
// the encoder writes the path, interface, member, destination and signature.
enum FieldCode : std::uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSignature = 8,
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Address values escape bytes as %XX.
std::optional<std::string> unescape(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '%') {
      out.push_back(value[i]);
      continue;
    }
    // Both digits must be there: "%2f" gives 2 * 16 + 15 = 47, a slash, while "%2" at the end
    // refuses the whole value.
    if (i + 2 >= value.size()) return std::nullopt;
    const int high = hex_digit(value[i + 1]);
    const int low = hex_digit(value[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// Reads one address entry: "unix:path=/tmp/b,guid=12" gives the path /tmp/b, not abstract. Another
// transport, a pair without "=" or an entry that names no socket gives nothing.
std::optional<BusSocket> unix_socket_of(std::string_view entry) {
  constexpr std::string_view kUnix = "unix:";
  if (!entry.starts_with(kUnix)) return std::nullopt;
  entry.remove_prefix(kUnix.size());
  std::optional<BusSocket> found;
  while (!entry.empty()) {
    const std::size_t comma = entry.find(',');
    const std::string_view pair = entry.substr(0, comma);
    entry = comma == std::string_view::npos ? std::string_view() : entry.substr(comma + 1);
    const std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view key = pair.substr(0, equals);
    if (key != "path" && key != "abstract") continue;  // guid and the like
    std::optional<std::string> value = unescape(pair.substr(equals + 1));
    // An entry may name one socket only, so a second path or abstract key refuses it, as does a
    // bad escape or an empty value.
    if (!value || value->empty() || found) return std::nullopt;
    found = BusSocket{std::move(*value), key == "abstract"};
  }
  return found;
}

// Appends D-Bus values in little-endian order. Padding is counted from the start of bytes, so one
// Writer has to hold the message from its first byte.
class Writer {
 public:
  std::string bytes;

  void align(std::size_t boundary) {
    while (bytes.size() % boundary != 0) bytes.push_back('\0');
  }
  void byte(std::uint8_t value) { bytes.push_back(static_cast<char>(value)); }
  void u32(std::uint32_t value) {
    align(4);
    for (int shift = 0; shift < 32; shift += 8) byte(static_cast<std::uint8_t>(value >> shift));
  }
  // Overwrites four bytes that are already there, for lengths known only once what they count has
  // been written.
  void put_u32_at(std::size_t offset, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
  }
  void string(std::string_view text) {
    u32(static_cast<std::uint32_t>(text.size()));
    bytes.append(text);
    bytes.push_back('\0');
  }
  // Unlike a string, a signature has a one-byte length and no alignment, so it can hold at most
  // 255 characters.
  void signature(std::string_view text) {
    byte(static_cast<std::uint8_t>(text.size()));
    bytes.append(text);
    bytes.push_back('\0');
  }
  // An array: its length is counted from its first element, after the padding to it.
  template <class Elements>
  void array(std::size_t element_alignment, Elements elements) {
    u32(0);
    // Taken after the write, because u32 may have padded first. In a body starting at offset 80
    // the length sits at 80, four bytes of padding follow, and counting starts at 88.
    const std::size_t length_at = bytes.size() - 4;
    align(element_alignment);
    const std::size_t start = bytes.size();
    elements();
    put_u32_at(length_at, static_cast<std::uint32_t>(bytes.size() - start));
  }
};

// A header field is a struct of a code and a variant, hence the alignment to 8 and the one-letter
// signature before the value. The path "/a" at offset 16 puts the code at 16, the signature at 17
// to 19, the length at 20 and the text with its NUL at 24 to 26.
void string_field(Writer& writer, FieldCode code, char type, std::string_view value) {
  writer.align(8);
  writer.byte(code);
  writer.signature(std::string(1, type));
  if (type == 'g') {
    writer.signature(value);
  } else {
    writer.string(value);
  }
}

// Each read checks the bytes left and gives nothing when they fall short. The offset may already
// have moved by then, so callers give up at the first failure. The subtractions rely on offset
// never being past the end, which also binds callers that set it directly.
class Reader {
 public:
  Reader(std::string_view bytes, bool little_endian)
      : bytes_(bytes), little_endian_(little_endian) {}

  std::size_t offset = 0;

  bool align(std::size_t boundary) {
    // Rounds up to the next multiple: offset 13 with boundary 8 gives 20 / 8 * 8 = 16.
    const std::size_t aligned = (offset + boundary - 1) / boundary * boundary;
    if (aligned > bytes_.size()) return false;
    offset = aligned;
    return true;
  }
  std::optional<std::uint8_t> byte() {
    if (offset >= bytes_.size()) return std::nullopt;
    return static_cast<std::uint8_t>(bytes_[offset++]);
  }
  std::optional<std::uint32_t> u32() {
    if (!align(4) || bytes_.size() - offset < 4) return std::nullopt;
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
      const auto b = static_cast<std::uint8_t>(bytes_[offset + i]);
      value |= static_cast<std::uint32_t>(b) << (little_endian_ ? 8 * i : 8 * (3 - i));
    }
    offset += 4;
    return value;
  }
  std::optional<std::string> text(std::size_t length) {
    // The length leaves out the closing NUL, so one more byte has to be present and be zero.
    if (bytes_.size() - offset < length + 1 || bytes_[offset + length] != '\0') {
      return std::nullopt;
    }
    std::string value(bytes_.substr(offset, length));
    offset += length + 1;
    return value;
  }
  std::optional<std::string> string() {
    const std::optional<std::uint32_t> length = u32();
    if (!length) return std::nullopt;
    return text(*length);
  }
  std::optional<std::string> signature() {
    const std::optional<std::uint8_t> length = byte();
    if (!length) return std::nullopt;
    return text(*length);
  }

 private:
  std::string_view bytes_;
  bool little_endian_;
};

std::optional<bool> little_endian(char marker) {
  if (marker == 'l') return true;
  if (marker == 'B') return false;
  return std::nullopt;
}

}  // namespace

// Keeps the order of the address and skips entries that give no unix socket:
// "tcp:host=x;unix:path=/a" yields just /a.
std::vector<BusSocket> session_bus_sockets(const char* address, const char* runtime_dir) {
  std::vector<BusSocket> sockets;
  if (address != nullptr && *address != '\0') {
    std::string_view rest(address);
    while (!rest.empty()) {
      const std::size_t semicolon = rest.find(';');
      const std::string_view entry = rest.substr(0, semicolon);
      rest = semicolon == std::string_view::npos ? std::string_view() : rest.substr(semicolon + 1);
      if (std::optional<BusSocket> socket = unix_socket_of(entry)) {
        sockets.push_back(std::move(*socket));
      }
    }
    // A non-empty address decides alone: when none of its entries is usable the list is empty, and
    // the runtime directory is not tried.
    return sockets;
  }
  if (runtime_dir != nullptr && runtime_dir[0] == '/') {
    std::string dir(runtime_dir);
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    sockets.push_back(BusSocket{dir + "/bus", false});
  }
  return sockets;
}

// Object paths allow neither dots nor hyphens, so "com.example.my-app" becomes
// "/com/example/my_app".
std::string application_object_path(std::string_view identifier) {
  std::string path = "/";
  for (const char c : identifier) {
    path.push_back(c == '.' ? '/' : c == '-' ? '_' : c);
  }
  return path;
}

std::string encode_method_call(const MethodCall& call, std::uint32_t serial) {
  Writer writer;
  writer.byte('l');
  writer.byte(static_cast<std::uint8_t>(MessageType::MethodCall));
  // 0x2 asks the bus not to start a service for the destination. The no-reply flag 0x1 stays
  // clear, since take_call_outcome needs the answer.
  writer.byte(call.no_auto_start ? 0x2 : 0x0);
  writer.byte(1);  // protocol version
  writer.u32(0);   // body length, filled in below
  writer.u32(serial);
  writer.array(8, [&] {
    string_field(writer, kPath, 'o', call.path);
    if (!call.interface.empty()) string_field(writer, kInterface, 's', call.interface);
    string_field(writer, kMember, 's', call.member);
    if (!call.destination.empty()) string_field(writer, kDestination, 's', call.destination);
    if (call.argument) string_field(writer, kSignature, 'g', "a{sv}");
  });
  // The header is padded to 8 even without a body, and this padding is not part of the body
  // length. It also lets the body's alignment be counted from the start of the message.
  writer.align(8);
  const std::size_t body_start = writer.bytes.size();
  if (call.argument) {
    writer.array(8, [&] {
      for (const auto& [key, value] : *call.argument) {
        writer.align(8);
        // Each entry is a key followed by a variant, which is the value's signature and then the
        // value.
        writer.string(key);
        if (const auto* text = std::get_if<std::string>(&value)) {
          writer.signature("s");
          writer.string(*text);
        } else {
          writer.signature("u");
          writer.u32(std::get<std::uint32_t>(value));
        }
      }
    });
  }
  writer.put_u32_at(4, static_cast<std::uint32_t>(writer.bytes.size() - body_start));
  return writer.bytes;
}

// Needs just the first 16 bytes of a message. Too few bytes, an unknown byte order, a protocol
// version other than 1 and an excessive size all give the same empty answer, so a caller that
// wants to wait for more has to check for 16 bytes itself.
std::optional<std::size_t> message_size(std::string_view head) {
  if (head.size() < 16) return std::nullopt;
  const std::optional<bool> little = little_endian(head[0]);
  if (!little || head[3] != 1) return std::nullopt;
  Reader reader(head.substr(0, 16), *little);
  reader.offset = 4;
  const std::optional<std::uint32_t> body = reader.u32();
  reader.offset = 12;
  const std::optional<std::uint32_t> fields = reader.u32();
  if (!body || !fields) return std::nullopt;
  // The fields are padded to 8 before the body: 61 bytes of fields give (16 + 61 + 7) / 8 * 8 =
  // 80, and a body of 8 makes 88 in total.
  const std::size_t header = (16 + static_cast<std::size_t>(*fields) + 7) / 8 * 8;
  const std::size_t total = header + *body;
  if (total > kMaxMessageBytes) return std::nullopt;
  return total;
}

// Wants the whole message, not only its header. Values that are not kept are still read, as that
// is the way to find where the next field starts.
std::optional<MessageHeader> decode_header(std::string_view message) {
  const std::optional<std::size_t> size = message_size(message);
  if (!size || message.size() < *size) return std::nullopt;
  const bool little = message[0] == 'l';
  const auto type = static_cast<std::uint8_t>(message[1]);
  if (type < 1 || type > 4) return std::nullopt;
  MessageHeader header;
  header.type = static_cast<MessageType>(type);

  Reader reader(message, little);
  reader.offset = 12;
  const std::optional<std::uint32_t> fields_length = reader.u32();
  if (!fields_length || !reader.align(8)) return std::nullopt;
  // The array length excludes the padding after the last field, so the loop stops before it.
  const std::size_t end = reader.offset + *fields_length;
  if (end > message.size()) return std::nullopt;
  while (reader.offset < end) {
    if (!reader.align(8)) return std::nullopt;
    const std::optional<std::uint8_t> code = reader.byte();
    const std::optional<std::string> signature = reader.signature();
    if (!code || !signature || signature->size() != 1) return std::nullopt;
    switch ((*signature)[0]) {
      case 's':
      case 'o': {
        std::optional<std::string> value = reader.string();
        if (!value) return std::nullopt;
        if (*code == kErrorName) header.error_name = std::move(*value);
        break;
      }
      case 'g':
        if (!reader.signature()) return std::nullopt;
        break;
      case 'u':
      case 'h': {
        const std::optional<std::uint32_t> value = reader.u32();
        if (!value) return std::nullopt;
        if (*code == kReplySerial) header.reply_serial = *value;
        break;
      }
      default:
        return std::nullopt;  // no header field has another type
    }
    // A field whose value runs past the array's length has read into the padding or the body.
    if (reader.offset > end) return std::nullopt;
  }
  return header;
}

AuthOutcome read_auth_answer(std::string_view received) {
  // A line longer than this is no answer of a bus.
  constexpr std::size_t kMaxLine = 4096;
  const std::size_t end = received.find("\r\n");
  if (end == std::string_view::npos) {
    return AuthOutcome{
        received.size() > kMaxLine ? AuthAnswer::Nonsense : AuthAnswer::Incomplete, {}, 0};
  }
  if (end > kMaxLine) return AuthOutcome{AuthAnswer::Nonsense, {}, 0};
  std::string line(received.substr(0, end));
  const AuthAnswer answer = line.starts_with("OK ") ? AuthAnswer::Accepted : AuthAnswer::Refused;
  // The count includes the line ending, so "OK 12" gives 5 + 2 = 7 and whatever follows the line
  // can be kept.
  return AuthOutcome{answer, std::move(line), end + 2};
}

// Goes through the complete messages at the front of the buffer until one settles the call.
// Signals, the successful answer to Hello and other unrelated messages are dropped on the way; if
// none settles it, the default outcome is returned and a partial message waits for the next call.
CallOutcome take_call_outcome(std::string& received, std::uint32_t hello_serial,
                              std::uint32_t call_serial, std::size_t max_message_bytes) {
  std::size_t start = 0;
  CallOutcome outcome;
  while (received.size() - start >= 16) {
    const std::string_view rest = std::string_view(received).substr(start);
    const std::optional<std::size_t> size = message_size(rest);
    if (!size || *size > max_message_bytes) {
      outcome.state = CallState::Malformed;
      break;
    }
    if (rest.size() < *size) break;
    const std::optional<MessageHeader> header = decode_header(rest.substr(0, *size));
    // Advanced before the message is judged, so the one that settles the call is erased too. A
    // message with an unacceptable size never gets here and stays in the buffer.
    start += *size;
    if (!header) {
      outcome.state = CallState::Malformed;
      break;
    }
    if (header->reply_serial == hello_serial && header->type == MessageType::Error) {
      outcome = CallOutcome{CallState::HelloRefused, header->error_name};
      break;
    }
    if (header->reply_serial == call_serial) {
      if (header->type == MessageType::MethodReturn) {
        outcome.state = CallState::Returned;
        break;
      }
      if (header->type == MessageType::Error) {
        outcome = CallOutcome{CallState::Failed, header->error_name};
        break;
      }
    }
  }
  received.erase(0, start);
  return outcome;
}

}  // namespace orvel::dbus
