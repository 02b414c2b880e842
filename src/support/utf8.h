#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvel {

// Decodes UTF-8 into code points. Each ill-formed sequence becomes one U+FFFD, the way a
// browser decodes bytes without failing.
std::u32string utf8_decode(std::string_view bytes);

// Appends the UTF-8 form of one code point; surrogates and values past U+10FFFF become U+FFFD.
void utf8_append(std::string& out, char32_t code_point);

std::string utf8_encode(std::u32string_view code_points);

// The length of the well-formed UTF-8 sequence that starts at bytes[i] (1 to 4), storing its
// code point in `code_point`; 0 when the bytes there are ill-formed (overlong forms, encoded
// surrogates and values past U+10FFFF included) or cut off.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i, char32_t& code_point);

// True when `bytes` is well-formed UTF-8 throughout.
bool is_valid_utf8(std::string_view bytes);

// Converts bytes to UTF-8 text, replacing every ill-formed sequence by U+FFFD. Each maximal
// subpart of an ill-formed sequence becomes one replacement character, as the WHATWG
// Encoding Standard's UTF-8 decoder does, so "\xE2\x82" (a truncated euro sign) yields one
// U+FFFD while "\xED\xA0\x80" (an encoded surrogate) yields three.
std::string utf8_lossy(std::string_view bytes);

// Whether a code point is one that shows nothing of its own but controls or reshapes the text
// around it: the C0 and C1 controls and DEL, every format character (general category Cf of
// Unicode 15.1, the bidirectional controls U+200E, U+200F, U+061C, U+202A to U+202E and U+2066
// to U+2069, the zero-width characters and the soft hyphen among them) and the line and
// paragraph separators U+2028 and U+2029.
bool is_invisible_control(char32_t code_point);

// Text fit to be shown as a name or in a message to the user: valid UTF-8, each ill-formed
// sequence replaced as utf8_lossy does, with every invisible control left out, so that a name
// can neither hide part of itself nor turn the text around it backwards.
std::string utf8_display_text(std::string_view bytes);

}  // namespace orvel
