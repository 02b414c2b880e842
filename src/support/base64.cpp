#include "support/base64.h"

#include <string>

namespace orvel {
namespace {

bool is_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::uint32_t symbol_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  return c == '+' ? 62 : 63;
}

std::string symbol_error(const char* what, std::string_view text, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(text[offset])) +
         ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // The first fault is found and named, so that the message can point at it.
  std::size_t data_end = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      data_end = i;
      break;
    }
    if (!is_alphabet(c)) {
      return fail(symbol_error("Invalid symbol", text, i));
    }
  }
  for (std::size_t i = data_end; i < text.size(); ++i) {
    if (text[i] != '=') {
      // Data after padding: either a stray symbol or padding in the middle of the text.
      if (!is_alphabet(static_cast<unsigned char>(text[i]))) {
        return fail(symbol_error("Invalid symbol", text, i));
      }
      return fail("Invalid padding");
    }
  }
  const std::size_t padding = text.size() - data_end;
  if (text.size() % 4 != 0 || padding > 2 || data_end % 4 == 1) {
    return fail("Invalid padding");
  }
  // The expected amount of padding follows from the data length.
  const std::size_t wanted_padding = data_end % 4 == 0 ? 0 : 4 - data_end % 4;
  if (padding != wanted_padding) {
    return fail("Invalid padding");
  }

  if (text.empty()) {
    return std::vector<std::uint8_t>();
  }
  // The text is well formed now; only the bits of the last symbol are left to check.
  std::vector<std::uint8_t> out;
  out.reserve(data_end / 4 * 3 + 2);
  std::uint32_t bits = 0;
  int held = 0;
  for (std::size_t i = 0; i < data_end; ++i) {
    bits = (bits << 6) | symbol_value(static_cast<unsigned char>(text[i]));
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<std::uint8_t>(bits >> held));
      bits &= (1u << held) - 1;
    }
  }
  if (bits != 0) {
    // Bits no byte uses would let two different texts decode to the same bytes.
    return fail(symbol_error("Invalid last symbol", text, data_end - 1));
  }
  return out;
}

}  // namespace orvel
