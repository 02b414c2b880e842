/*
 * Turns text into a single log line and writes it to standard error. escape_log_text walks the
 * text once, byte by byte for ASCII and by whole decoded sequence above that. write_update_log
 * adds the prefix and the closing newline after escaping, so that newline is the only raw one in
 * the line.
 */
#include "update/update_log.h"

#include <cstdio>

#include "support/utf8.h"

namespace orvel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte_escape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

void append_code_point_escape(std::string& out, char32_t cp) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xf];
}

}  // namespace

std::string escape_log_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      switch (c) {
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20 || c == 0x7f) {
            append_byte_escape(out, c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t length = utf8_sequence_length(text, i, cp);
    // Length 0 means no valid sequence starts here. Only this byte is escaped, so a good character
    // right after it survives.
    if (length == 0) {
      append_byte_escape(out, c);
      ++i;
    } else if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      append_code_point_escape(out, cp);
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
  return out;
}

void write_update_log(std::string_view text) {
  const std::string line = "orvel-update: " + escape_log_text(text) + "\n";
  // One write per line, so lines of concurrent writers never interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace orvel
