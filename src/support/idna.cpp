#include "support/idna.h"

#include <idn2.h>

#include <cstdlib>
#include <memory>

#include "support/ascii.h"

namespace orvel {

namespace {

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};
using Idn2String = std::unique_ptr<char, Idn2Free>;

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(static_cast<unsigned char>(label[0])) == 'x' &&
         ascii_lower(static_cast<unsigned char>(label[1])) == 'n' && label[2] == '-' &&
         label[3] == '-';
}

template <class F>
void for_each_label(std::string_view domain, F f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = domain.find('.', start);
    f(domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return;
    start = dot + 1;
  }
}

int idn2_lookup(const std::string& text, int flags, std::string& out) {
  char* raw = nullptr;
  const int rc = idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(text.c_str()),
                                reinterpret_cast<std::uint8_t**>(&raw), flags);
  Idn2String owned(raw);
  if (rc == IDN2_OK && owned) out = ascii_lowercase(owned.get());
  return owned ? rc : (rc == IDN2_OK ? IDN2_MALLOC : rc);
}

// The four code points that transitional and nontransitional processing treat differently.
bool has_deviation_character(std::string_view label) {
  return label.find("\xC3\x9F") != std::string_view::npos ||      // U+00DF
         label.find("\xCF\x82") != std::string_view::npos ||      // U+03C2
         label.find("\xE2\x80\x8C") != std::string_view::npos ||  // U+200C
         label.find("\xE2\x80\x8D") != std::string_view::npos;    // U+200D
}

constexpr int kNontransitional = IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT;

// One label through libidn2, where its lookup is stricter than UTS #46 with our options:
// - It applies the IDNA2008 DISALLOWED test, which rejects symbols UTS #46 keeps valid
//   (U+2603, say). Transitional processing maps a label without deviation characters the same
//   way and skips that test; its mapping table still rejects what UTS #46 disallows.
// - It always checks hyphens, which CheckHyphens=false leaves out. The label is then processed
//   without its leading and trailing hyphens, and the result, hyphens put back, is encoded
//   without a second mapping.
int label_to_ascii(const std::string& label, std::string& out) {
  int rc = idn2_lookup(label, kNontransitional, out);
  if (rc == IDN2_DISALLOWED && !has_deviation_character(label)) {
    rc = idn2_lookup(label, IDN2_TRANSITIONAL | IDN2_NFC_INPUT, out);
  }
  if (rc != IDN2_HYPHEN_STARTEND) return rc;
  if (starts_with_ace_prefix(label)) {
    // The hyphens at fault are those of the U-label the A-label stands for; work on that, which
    // encodes back to the same A-label.
    char* raw = nullptr;
    const int decode_rc = idn2_to_unicode_8z8z(ascii_lowercase(label).c_str(), &raw, 0);
    Idn2String decoded(raw);
    if (decode_rc != IDN2_OK || !decoded || starts_with_ace_prefix(decoded.get())) return rc;
    return label_to_ascii(decoded.get(), out);
  }

  const std::size_t first = label.find_first_not_of('-');
  const std::size_t last = label.find_last_not_of('-');
  if (first == std::string::npos || (first == 0 && last == label.size() - 1)) return rc;
  std::string core_ascii;
  const int core_rc = label_to_ascii(label.substr(first, last - first + 1), core_ascii);
  if (core_rc != IDN2_OK) return core_rc;
  std::string core_unicode = core_ascii;
  if (starts_with_ace_prefix(core_ascii)) {
    char* raw = nullptr;
    const int decode_rc = idn2_to_unicode_8z8z(core_ascii.c_str(), &raw, 0);
    Idn2String decoded(raw);
    if (decode_rc != IDN2_OK || !decoded) return decode_rc == IDN2_OK ? IDN2_MALLOC : decode_rc;
    core_unicode = decoded.get();
  }
  return idn2_lookup(label.substr(0, first) + core_unicode + label.substr(last + 1), IDN2_NO_TR46,
                     out);
}

// UTS #46 processing by libidn2: the whole domain at once, and label by label where one of
// libidn2's stricter checks refused it. One limit stays: libidn2 cannot encode a label whose
// A-label would pass 63 bytes. This is the Unicode ToASCII that step 1 of "domain to ASCII"
// runs; what happens inside it follows UTS #46, not the URL Standard, so it has no URL Standard
// step numbers.
Result<std::string> uts46_to_ascii(const std::string& domain) {
  std::string out;
  const int rc = idn2_lookup(domain, kNontransitional, out);
  if (rc == IDN2_OK) return out;
  // libidn2 also limits the length of the whole name, which VerifyDnsLength=false does not;
  // label by label that limit does not apply.
  if (rc != IDN2_DISALLOWED && rc != IDN2_HYPHEN_STARTEND && rc != IDN2_TOO_BIG_DOMAIN) {
    return fail("invalid international domain name");
  }
  std::string result;
  bool first = true;
  bool ok = true;
  for_each_label(domain, [&](std::string_view label) {
    if (!first) result.push_back('.');
    first = false;
    if (!ok || label.empty()) return;
    std::string mapped;
    if (label_to_ascii(std::string(label), mapped) != IDN2_OK) ok = false;
    result += mapped;
  });
  if (!ok) return fail("invalid international domain name");
  return result;
}

// An A-label must decode as Punycode to a label that is not plain ASCII and that encodes back
// to the same A-label; anything else is an invalid label, not a name to pass through.
bool is_valid_a_label(std::string_view label) {
  if (label.size() <= 4) return false;
  const std::string lowered = ascii_lowercase(label);
  char* raw = nullptr;
  const int rc = idn2_to_unicode_8z8z(lowered.c_str(), &raw, 0);
  Idn2String decoded(raw);
  if (rc != IDN2_OK || !decoded) return false;
  const std::string text = decoded.get();
  if (is_ascii(text)) return false;
  auto again = uts46_to_ascii(text);
  return again && *again == lowered;
}

}  // namespace

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|':
      return true;
    default:
      return false;
  }
}

bool is_forbidden_domain_code_point(char32_t c) {
  return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F;
}

// "Domain to ASCII" (see idna.h).
Result<std::string> domain_to_ascii(std::string_view domain) {
  // Step 3.2, taken early for the ASCII part of the input. ASCII code points are never mapped
  // to anything but their lower case, so a forbidden one in the input is one in the result.
  // Rejecting it first also keeps NUL away from libidn2.
  for (unsigned char c : domain) {
    if (c < 0x80 && is_forbidden_domain_code_point(c)) return fail("invalid domain character");
  }

  bool has_a_label = false;
  for_each_label(domain, [&](std::string_view label) {
    if (starts_with_ace_prefix(label)) has_a_label = true;
  });

  std::string result;
  if (is_ascii(domain) && !has_a_label) {
    // Step 1 in the common case: UTS #46 mapping of plain ASCII with STD3 rules off is
    // lower-casing, as a note on that step says for ASCII input without an "xn--" label.
    result = ascii_lowercase(domain);
  } else {
    // Step 1 by libidn2, and step 2.
    auto mapped = uts46_to_ascii(std::string(domain));
    if (!mapped) return mapped;
    result = std::move(*mapped);
    // Still step 1: with IgnoreInvalidPunycode false, UTS #46 refuses an "xn--" label that is
    // not a valid A-label.
    bool labels_valid = true;
    for_each_label(result, [&](std::string_view label) {
      if (starts_with_ace_prefix(label) && !is_valid_a_label(label)) labels_valid = false;
    });
    if (!labels_valid) return fail("invalid international domain name");
  }

  // Step 3.1.
  if (result.empty()) return fail("empty host");
  // Step 3.2 (step 4 only asserts what steps 3.1 and 3.2 establish). The non-ASCII test guards
  // against a result libidn2 should never give: a domain is ASCII.
  for (unsigned char c : result) {
    if (c >= 0x80 || is_forbidden_domain_code_point(c)) return fail("invalid domain character");
  }
  // Step 5.
  return result;
}

}  // namespace orvel
