/*
 * Packs a launch's directory and arguments into one byte string and unpacks it again, while
 * fit_hand_over measures the encoded form anew after each cut.
 */
#include "platform/desktop/hand_over.h"

#include "support/utf8.h"

namespace orvel {

std::string encode_hand_over(const HandOver& hand_over) {
  std::string message = hand_over.working_directory;
  message.append(2, '\0');
  for (std::size_t i = 0; i < hand_over.args.size(); ++i) {
    if (i > 0) message.push_back('\0');
    message.append(hand_over.args[i]);
  }
  return message;
}

std::optional<HandOver> decode_hand_over(std::string_view bytes) {
  // The length is given because a literal measured up to its first zero byte would be empty and
  // match at once.
  const std::size_t separator = bytes.find(std::string_view("\0\0", 2));
  if (separator == std::string_view::npos) return std::nullopt;
  HandOver hand_over;
  hand_over.working_directory = utf8_lossy(bytes.substr(0, separator));
  std::string_view rest = bytes.substr(separator + 2);
  while (true) {
    const std::size_t end = rest.find('\0');
    // Without a further zero byte, end is npos and substr takes all that remains, so the last
    // argument is stored before the loop ends.
    hand_over.args.push_back(utf8_lossy(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return hand_over;
}

HandOver fit_hand_over(HandOver hand_over, std::size_t max_bytes) {
  if (encode_hand_over(hand_over).size() <= max_bytes) return hand_over;
  if (hand_over.args.size() > 1) hand_over.args.resize(1);
  if (encode_hand_over(hand_over).size() <= max_bytes) return hand_over;
  hand_over.working_directory.clear();
  if (encode_hand_over(hand_over).size() <= max_bytes) return hand_over;
  // What is left encodes to two zero bytes, returned without another size check.
  hand_over.args.clear();
  return hand_over;
}

}  // namespace orvel
