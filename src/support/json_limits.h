#pragma once

#include <cstddef>
#include <string_view>

#include "support/error.h"

namespace orvel {

// What a JSON text from a page may be at most. The reader and writer of JSON values recurse
// once per level, so the depth is checked on the text before any parsing work.
inline constexpr std::size_t MAX_JSON_PAYLOAD_BYTES = 1024 * 1024;
inline constexpr std::size_t MAX_JSON_DEPTH = 64;

// The deepest nesting of arrays and objects in `text`, counting brackets outside strings, in
// one pass without recursion. The scan stops once it has seen more than `give_up_above`
// levels and returns that count. For text that is not JSON the result is still bounded and
// safe; the parser refuses such text afterwards.
std::size_t json_nesting_depth(std::string_view text, std::size_t give_up_above);

// Refuses a JSON text larger than MAX_JSON_PAYLOAD_BYTES or nested deeper than MAX_JSON_DEPTH,
// with the text the page is given.
Result<void> check_json_limits(std::string_view text);

}  // namespace orvel
