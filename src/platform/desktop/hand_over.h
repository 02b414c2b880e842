#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

// What a second launch hands over to the running instance.
struct HandOver {
  std::string working_directory;
  std::vector<std::string> args;  // program path first

  bool operator==(const HandOver&) const = default;
};

// The hand-over message: working directory, two zero bytes, arguments joined by zero bytes.
// The texts are written as they are; callers pass UTF-8 (see utf8_lossy).
std::string encode_hand_over(const HandOver& hand_over);

// The hand-over a launch sends: `hand_over` itself when its message fits in `max_bytes`,
// otherwise the same without the arguments after the program path (the running instance does
// not use them), and without the working directory too if even that is too long. A launch
// with a command line too long for the listener still brings the window forward.
HandOver fit_hand_over(HandOver hand_over, std::size_t max_bytes);

// Reads a hand-over message. The working directory ends at the first pair of zero bytes (a
// directory name holds no zero byte); the rest splits at every zero byte, so an empty rest is
// one empty argument. Ill-formed UTF-8 is replaced. No pair of zero bytes: not a hand-over.
std::optional<HandOver> decode_hand_over(std::string_view bytes);

}  // namespace orvel
