#include "support/base64.h"

#include <sodium.h>

#include <string>

namespace orvel {
namespace {

bool is_alphabet(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

std::string symbol_error(const char* what, std::string_view text, std::size_t offset) {
  return std::string(what) + " " + std::to_string(static_cast<unsigned char>(text[offset])) +
         ", offset " + std::to_string(offset) + ".";
}

}  // namespace

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  // libsodium only says "no"; find the first fault ourselves so the message can point at it.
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
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  std::size_t written = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    // The only fault left after the checks above: the last symbol has bits set that no byte
    // uses, which would let two different texts decode to the same bytes.
    return fail(symbol_error("Invalid last symbol", text, data_end == 0 ? 0 : data_end - 1));
  }
  out.resize(written);
  return out;
}

}  // namespace orvel
