#pragma once

#include <string>
#include <string_view>

#include "support/error.h"

namespace orvel {

// True for the code points a domain may never contain, after IDNA mapping: the forbidden host
// code points, C0 controls, "%" and DEL.
// WHATWG URL Standard §3.2 "Host miscellaneous",
// https://url.spec.whatwg.org/#forbidden-domain-code-point
bool is_forbidden_domain_code_point(char32_t code_point);
// §3.2, https://url.spec.whatwg.org/#forbidden-host-code-point
bool is_forbidden_host_code_point(char32_t code_point);

// The URL Standard's "domain to ASCII" with beStrict false: UTS #46 ToASCII, nontransitional,
// CheckHyphens off, CheckBidi and CheckJoiners on, STD3 rules off, no DNS length check. The
// input is UTF-8; the result is lower-case ASCII or an error naming the fault.
// §3.3 "IDNA", https://url.spec.whatwg.org/#concept-domain-to-ascii (steps numbered as in the
// August 2025 review draft, https://url.spec.whatwg.org/review-drafts/2025-08/)
Result<std::string> domain_to_ascii(std::string_view domain);

}  // namespace orvel
