#pragma once

#include <string>
#include <string_view>

namespace orvel {

// Converts bytes to UTF-8 text, replacing every ill-formed sequence by U+FFFD. Each maximal
// subpart of an ill-formed sequence becomes one replacement character, as the WHATWG
// Encoding Standard's UTF-8 decoder does, so "\xE2\x82" (a truncated euro sign) yields one
// U+FFFD while "\xED\xA0\x80" (an encoded surrogate) yields three.
std::string utf8_lossy(std::string_view bytes);

}  // namespace orvel
