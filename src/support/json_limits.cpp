/*
 * Refuses a JSON text by its size first and its bracket depth second, so the scan for depth covers
 * at most MAX_JSON_PAYLOAD_BYTES characters.
 */
#include "support/json_limits.h"

#include <string>

namespace orvel {

std::size_t json_nesting_depth(std::string_view text, std::size_t give_up_above) {
  std::size_t depth = 0;
  std::size_t deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        ++depth;
        if (depth > deepest) {
          deepest = depth;
          // With a limit of 64, the 65th open bracket ends the scan with 65, while a text that
          // reaches exactly 64 is scanned to its end and passes.
          if (deepest > give_up_above) {
            return deepest;
          }
        }
        break;
      case ']':
      case '}':
        // The count is unsigned, so a surplus closing bracket would wrap it to a huge value
        // without this test.
        if (depth > 0) {
          --depth;
        }
        break;
      default:
        break;
    }
  }
  return deepest;
}

Result<void> check_json_limits(std::string_view text) {
  if (text.size() > MAX_JSON_PAYLOAD_BYTES) {
    return fail("page command refused: the payload is larger than " +
                std::to_string(MAX_JSON_PAYLOAD_BYTES) + " bytes");
  }
  if (json_nesting_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH) {
    return fail("page command refused: the payload is nested deeper than " +
                std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  return {};
}

}  // namespace orvel
