/*
 * Holds utf8_lossy to a separate decoder, then decode_hand_over to expectations worked out from
 * the raw bytes. The order matters: check_hand_over_input uses utf8_lossy to compute the expected
 * working directory, so that function is checked first.
 */
#pragma once

// Properties of decode_hand_over and utf8_lossy; shared by the fuzz target and the regression
// test. Returns "" or what went wrong.

#include <string>
#include <string_view>

#include "platform/desktop/hand_over.h"
#include "support/utf8.h"

namespace orvel::fuzz {

// A second, table-driven UTF-8 decoder to compare utf8_lossy with: each well-formed sequence is
// copied, each maximal subpart of an ill-formed one becomes a single U+FFFD.
inline std::string reference_utf8_lossy(std::string_view bytes) {
  struct Range {
    unsigned char low, high;
  };
  static constexpr Range kAny{0x80, 0xBF};
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    Range ranges[3] = {kAny, kAny, kAny};
    std::size_t trailing = 0;
    if (lead <= 0x7F) {
      out.push_back(bytes[i++]);
      continue;
    }
    // C0 and C1 could only begin overlong forms and F5 upwards would pass U+10FFFF, so they fall
    // to the last branch with stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
      trailing = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      trailing = 2;
      // Only the first trailing byte is ever narrowed: after E0 and F0 to shut out overlong forms,
      // after ED surrogates, after F4 values above U+10FFFF.
      if (lead == 0xE0) ranges[0] = {0xA0, 0xBF};
      if (lead == 0xED) ranges[0] = {0x80, 0x9F};
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      trailing = 3;
      if (lead == 0xF0) ranges[0] = {0x90, 0xBF};
      if (lead == 0xF4) ranges[0] = {0x80, 0x8F};
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    std::size_t k = 0;
    while (k < trailing && i + 1 + k < bytes.size()) {
      const auto next = static_cast<unsigned char>(bytes[i + 1 + k]);
      if (next < ranges[k].low || next > ranges[k].high) break;
      ++k;
    }
    if (k == trailing) {
      out.append(bytes.substr(i, trailing + 1));
    } else {
      out += "\xEF\xBF\xBD";
    }
    // Skips the lead and the trailing bytes that fitted, but not the one that broke the sequence.
    // For E2 82 41, k is 1: one U+FFFD is written, i moves by 2 and 41 is then copied as "A".
    i += k + 1;
  }
  return out;
}

inline std::string check_lossy(std::string_view bytes) {
  const std::string lossy = utf8_lossy(bytes);
  if (lossy != reference_utf8_lossy(bytes)) return "utf8_lossy differs from the reference decoder";
  if (utf8_lossy(lossy) != lossy) return "utf8_lossy changes its own output";
  return {};
}

inline std::string check_hand_over_input(std::string_view bytes) {
  if (std::string problem = check_lossy(bytes); !problem.empty()) return problem;
  std::optional<HandOver> decoded = decode_hand_over(bytes);
  // The explicit length is needed, as a view made from the bare literal would end at its first
  // zero and be empty.
  const std::size_t separator = bytes.find(std::string_view("\0\0", 2));
  if (separator == std::string_view::npos) {
    return decoded ? "decoded a message without a pair of zero bytes" : "";
  }
  if (!decoded) return "refused a message with a pair of zero bytes";
  if (decoded->working_directory != utf8_lossy(bytes.substr(0, separator))) {
    return "working directory is not the text before the first pair of zero bytes";
  }
  if (decoded->args.empty()) return "no arguments (an empty rest is one empty argument)";
  std::size_t zeros = 0;
  // Single zero bytes separate arguments: a rest of "a", zero, "b" has one zero and two arguments.
  for (char c : bytes.substr(separator + 2)) zeros += c == '\0';
  if (decoded->args.size() != zeros + 1) return "argument count is not zero bytes + 1";
  for (const std::string& arg : decoded->args) {
    if (arg.find('\0') != std::string::npos) return "an argument holds a zero byte";
    if (utf8_lossy(arg) != arg) return "an argument is not well-formed UTF-8";
  }
  // Starts from the decoded message, not the input, because replaced ill-formed bytes cannot come
  // back.
  std::optional<HandOver> round_trip = decode_hand_over(encode_hand_over(*decoded));
  if (!round_trip || !(*round_trip == *decoded)) return "encode then decode changes the message";
  return {};
}

}  // namespace orvel::fuzz
