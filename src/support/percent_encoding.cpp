#include "support/percent_encoding.h"

#include <cstdint>

#include "support/utf8.h"

namespace orvel {

namespace {

bool in_c0_control_set(char32_t c) { return c <= 0x1F || c > 0x7E; }

bool in_query_set(char32_t c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

bool in_path_set(char32_t c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

bool in_userinfo_set(char32_t c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool in_percent_encode_set(char32_t c, PercentEncodeSet set) {
  switch (set) {
    case PercentEncodeSet::C0Control:
      return in_c0_control_set(c);
    case PercentEncodeSet::Fragment:
      return in_c0_control_set(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case PercentEncodeSet::Query:
      return in_query_set(c);
    case PercentEncodeSet::SpecialQuery:
      return in_query_set(c) || c == '\'';
    case PercentEncodeSet::Path:
      return in_path_set(c);
    case PercentEncodeSet::Userinfo:
      return in_userinfo_set(c);
    case PercentEncodeSet::Component:
      return in_userinfo_set(c) || (c >= '$' && c <= '&') || c == '+' || c == ',';
  }
  return true;
}

void append_percent_encoded(std::string& out, char32_t c, PercentEncodeSet set) {
  if (!in_percent_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string bytes;
  utf8_append(bytes, c);
  for (unsigned char byte : bytes) {
    out.push_back('%');
    out.push_back(kHex[byte >> 4]);
    out.push_back(kHex[byte & 0x0F]);
  }
}

std::string percent_decode(std::string_view input) {
  std::string out;
  out.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size()) {
      const int high = hex_value(input[i + 1]);
      const int low = hex_value(input[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(input[i]);
  }
  return out;
}

}  // namespace orvel
