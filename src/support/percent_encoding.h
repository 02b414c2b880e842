#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The percent-encode sets of the URL Standard, each a superset of the one before it, except
// that the fragment set and the query set both build on the C0 control set. WHATWG URL Standard
// §1.3 "Percent-encoded bytes", https://url.spec.whatwg.org/#percent-encoded-bytes; each set's
// own anchor is given where percent_encoding.cpp defines it.
enum class PercentEncodeSet {
  C0Control,
  Fragment,
  Query,
  SpecialQuery,
  Path,
  Userinfo,
  Component,
};

bool in_percent_encode_set(char32_t code_point, PercentEncodeSet set);

// UTF-8 percent-encodes one code point with the given set and appends it to `out`.
// §1.3, https://url.spec.whatwg.org/#utf-8-percent-encode
void append_percent_encoded(std::string& out, char32_t code_point, PercentEncodeSet set);

// Percent-decodes bytes: every "%" followed by two hex digits becomes that byte; anything
// else, a stray "%" included, is kept as it is.
// §1.3, https://url.spec.whatwg.org/#percent-decode
std::string percent_decode(std::string_view input);

}  // namespace orvel
