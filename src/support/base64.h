#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace orvel {

// Decodes standard Base64 (RFC 4648 alphabet, "=" padding to a multiple of four characters).
// No whitespace is skipped. Errors name what is wrong: "Invalid symbol 35, offset 3." for a byte
// outside the alphabet (the byte value, then its offset), "Invalid padding" for a wrong length
// or misplaced "=", and "Invalid last symbol 66, offset 2." when the final symbol carries bits
// that are not zero.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace orvel
