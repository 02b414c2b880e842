#pragma once

#include <string>
#include <string_view>

namespace orvel {

// Decodes UTF-8 into code points. Each ill-formed sequence becomes one U+FFFD, the way a
// browser decodes bytes without failing.
std::u32string utf8_decode(std::string_view bytes);

// Appends the UTF-8 form of one code point; surrogates and values past U+10FFFF become U+FFFD.
void utf8_append(std::string& out, char32_t code_point);

std::string utf8_encode(std::u32string_view code_points);

}  // namespace orvel
