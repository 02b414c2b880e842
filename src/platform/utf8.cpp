#include "platform/utf8.h"

#include "support/utf8.h"

namespace orvel {

// The URL parser's decoder already follows the Encoding Standard; one decoder serves both.
std::string utf8_lossy(std::string_view bytes) { return utf8_encode(utf8_decode(bytes)); }

}  // namespace orvel
