/*
 * Parses semantic versions, writes them back as text and puts them in a total order.
 * parse_semver() cuts the text at "+" and "-", reads three numbers from the core and hands the
 * other parts to parse_identifiers(), which copies them, so the result does not refer to the
 * input. Comparison goes from the core numbers to the pre-release and then the build metadata, and
 * both lists share the same helpers. The by_length flag marks the one difference between them:
 * whether leading zeros count.
 */
#include "support/semver.h"

#include <algorithm>
#include <charconv>

namespace orvel {
namespace {

// An empty string is not numeric, so a missing number as in "1..3" fails as one without digits.
bool is_numeric(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

Result<std::uint64_t> parse_core_number(std::string_view part, std::string_view what) {
  if (!is_numeric(part)) {
    return fail("invalid " + std::string(what) + " version number: expected digits, found `" +
                std::string(part) + "`");
  }
  // "0" itself is allowed, "01" is not.
  if (part.size() > 1 && part.front() == '0') {
    return fail("invalid leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  // Only digits get this far, so the one way left to fail is a value above 64 bits, such as
  // 18446744073709551616.
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (ec != std::errc() || end != part.data() + part.size()) {
    return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
  }
  return value;
}

Result<std::vector<std::string>> parse_identifiers(std::string_view text, bool pre_release) {
  std::vector<std::string> out;
  const char* what = pre_release ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view id =
        text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
    // This catches "a..b", a dot at either end, and an empty text after a bare "-" or "+".
    if (id.empty()) {
      return fail(std::string("empty identifier segment in ") + what);
    }
    if (!std::all_of(id.begin(), id.end(), is_identifier_char)) {
      return fail(std::string("unexpected character in ") + what + " identifier `" +
                  std::string(id) + "`");
    }
    // Only fully numeric pre-release identifiers are held to this: "01" is refused, while "0" and
    // "0a" pass, as does "01" in build metadata.
    if (pre_release && id.size() > 1 && id.front() == '0' && is_numeric(id)) {
      return fail("invalid leading zero in pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) {
      break;
    }
    start = dot + 1;
  }
  return out;
}

// Compares numeric identifiers by value without converting (they may exceed 64 bits).
std::strong_ordering compare_numeric(std::string_view a, std::string_view b) {
  // Zeros in front do not change the value: "007" becomes "7", and "0" and "00" both become empty
  // and so compare equal.
  auto strip = [](std::string_view s) {
    const std::size_t nz = s.find_first_not_of('0');
    return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
  };
  const std::string_view sa = strip(a);
  const std::string_view sb = strip(b);
  // Without leading zeros the longer number is the larger one, and at equal length the order of
  // the characters is the order of the values.
  if (sa.size() != sb.size()) {
    return sa.size() <=> sb.size();
  }
  if (const int c = sa.compare(sb); c != 0) {
    return c <=> 0;
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare_identifier(std::string_view a, std::string_view b, bool by_length) {
  const bool na = is_numeric(a);
  const bool nb = is_numeric(b);
  if (na && nb) {
    if (auto c = compare_numeric(a, b); c != 0) {
      return c;
    }
    // Equal values can still differ in leading zeros. For build metadata the shorter text sorts
    // first, "1" before "01", so that only identical identifiers compare equal.
    return by_length ? a.size() <=> b.size() : std::strong_ordering::equal;
  }
  // A numeric identifier sorts below one with letters or hyphens, whatever its value.
  if (na != nb) {
    return na ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  // Plain character order, so upper case sorts before lower case: "Beta" comes before "alpha".
  const int c = a.compare(b);
  return c <=> 0;
}

std::strong_ordering compare_lists(const std::vector<std::string>& a,
                                   const std::vector<std::string>& b, bool by_length) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a[i], b[i], by_length); c != 0) {
      return c;
    }
  }
  // When all shared positions are equal the shorter list sorts first, so "rc" comes before "rc.1".
  return a.size() <=> b.size();
}

}  // namespace

std::string SemVer::to_string() const {
  std::string out =
      std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) {
    out += (i == 0 ? "-" : ".") + pre[i];
  }
  for (std::size_t i = 0; i < build.size(); ++i) {
    out += (i == 0 ? "+" : ".") + build[i];
  }
  return out;
}

// The first difference decides, which gives 1.0.0-alpha.2 < 1.0.0-alpha.10 < 1.0.0-rc < 1.0.0 <
// 1.0.0+1.
std::strong_ordering SemVer::operator<=>(const SemVer& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A version without pre-release sorts above any with one.
  if (pre.empty() != other.pre.empty()) {
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // Length is not needed as a tie-break here, because parse_identifiers() refuses leading zeros in
  // numeric pre-release identifiers.
  if (auto c = compare_lists(pre, other.pre, false); c != 0) return c;
  // Build metadata breaks the remaining tie; none sorts below any.
  if (build.empty() != other.build.empty()) {
    return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  return compare_lists(build, other.build, true);
}

// Build metadata counts here as it does in the ordering, so 1.0.0 and 1.0.0+1 are different
// versions.
bool SemVer::operator==(const SemVer& other) const {
  return major == other.major && minor == other.minor && patch == other.patch && pre == other.pre &&
         build == other.build;
}

Result<SemVer> parse_semver(std::string_view text) {
  // Every leading "v" is dropped, so "v1.2.3" and "1.2.3" give the same version, and "v" alone
  // counts as empty.
  while (!text.empty() && text.front() == 'v') {
    text.remove_prefix(1);
  }
  if (text.empty()) {
    return fail("empty string, expected a semver version");
  }
  SemVer v;
  std::string_view core = text;
  std::string_view pre_text;
  std::string_view build_text;
  bool has_pre = false;
  bool has_build = false;
  // The "+" has to be cut off first, because build metadata may contain hyphens: "1.0.0+a-b" has
  // the build "a-b" and no pre-release.
  if (const std::size_t plus = core.find('+'); plus != std::string_view::npos) {
    build_text = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // The first hyphen ends the core and later ones belong to the pre-release: "1.0.0-x-y" gives
  // "x-y". The flag keeps "1.0.0-", which is an error, apart from "1.0.0".
  if (const std::size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre_text = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  const char* names[] = {"major", "minor", "patch"};
  std::size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const std::size_t dot = core.find('.', start);
    const bool last = i == 2;
    // The missing dot is reported under the name of the part that should follow it: "1.2" fails
    // for the patch number. The index i + 1 stays in range because the last pass does not come
    // here.
    if (!last && dot == std::string_view::npos) {
      return fail(std::string("unexpected end of input while parsing ") + names[i + 1] +
                  " version number");
    }
    if (last && dot != std::string_view::npos) {
      return fail("unexpected character '.' after patch version number");
    }
    auto number = parse_core_number(core.substr(start, last ? core.npos : dot - start), names[i]);
    if (!number) {
      return std::unexpected(number.error());
    }
    *parts[i] = *number;
    // On the last pass dot is npos and the unsigned sum wraps to 0, but start is not read again.
    start = dot + 1;
  }
  if (has_pre) {
    auto ids = parse_identifiers(pre_text, true);
    if (!ids) return std::unexpected(ids.error());
    v.pre = std::move(*ids);
  }
  if (has_build) {
    auto ids = parse_identifiers(build_text, false);
    if (!ids) return std::unexpected(ids.error());
    v.build = std::move(*ids);
  }
  return v;
}

}  // namespace orvel
