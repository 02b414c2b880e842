/*
 * Builds and checks the URL that is asked for the release manifest, and names the platform of this
 * build. An endpoint is parsed and its scheme checked up front; its placeholders are filled in
 * later, from the running version and an UpdateTarget, and the result is parsed anew. The platform
 * names come from preprocessor macros, so they describe what the program was compiled for, not the
 * machine it happens to run on.
 */
#include "update/update_endpoint.h"

#include <cstdio>
#include <utility>

namespace orvel {
namespace {

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t pos = 0;
  while ((pos = text.find(from, pos)) != std::string::npos) {
    text.replace(pos, from.size(), to);
    // Steps over the inserted text, so a value that itself contains `from` is not replaced again.
    // `from` must not be empty, since an empty match would be found forever.
    pos += to.size();
  }
  return text;
}

// Percent-encodes control bytes, DEL, "+" and non-ASCII bytes. The "+" must go because a
// server may read it as a space in a query; build metadata ("0.1.2+7") contains one.
std::string encode_version(std::string_view text) {
  std::string out;
  for (const char ch : text) {
    // A plain char may be negative for non-ASCII bytes; it would then fall below 0x20 and print as
    // more than two hex digits.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c == '+' || c >= 0x80) {
      // Room for "%", two hex digits and the terminating zero: "+" becomes "%2B", and "0.1.2+7"
      // becomes "0.1.2%2B7".
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    } else {
      out += ch;
    }
  }
  return out;
}

constexpr const char* build_os() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

constexpr const char* build_arch() {
#if defined(__x86_64__) || defined(_M_X64)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "i686";
#elif defined(__arm__)
  return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

}  // namespace

const UpdateTarget& current_update_target() {
  // The release tooling names the portable bundle "app" on every system we ship.
  static const UpdateTarget target{build_os(), build_arch(), "app"};
  return target;
}

std::vector<std::string> platform_keys(const UpdateTarget& target) {
  return {target.os + "-" + target.arch + "-" + target.bundle_type, target.os + "-" + target.arch};
}

Result<Url> parse_update_endpoint(const std::string& text, bool allow_insecure_transport) {
  auto url = parse_url(text);
  if (!url) {
    return std::unexpected(url.error());
  }
  if (url->scheme() != "https" && !allow_insecure_transport) {
    return fail(kInsecureEndpointMessage);
  }
  return url;
}

Result<std::string> update_endpoint(const EmbeddedConfig& config) {
  auto url = parse_update_endpoint(config.updater.base_url + "/dmg/latest.json",
                                   config.updater.allow_insecure_transport);
  if (!url) {
    return std::unexpected(url.error());
  }
  return url->href();
}

Result<Url> expand_endpoint_placeholders(const Url& endpoint, const SemVer& current,
                                         const UpdateTarget& target) {
  const std::string version = encode_version(current.to_string());
  std::string text = endpoint.href();
  // Both spellings are searched because href() may give the braces percent-encoded. The views
  // point into `version` and `target`, which outlive the loop. On linux and x86_64,
  // "/{{target}}/{{arch}}" becomes "/linux/x86_64".
  const std::pair<std::string_view, std::string_view> replacements[] = {
      {"%7B%7Bcurrent_version%7D%7D", version},
      {"%7B%7Btarget%7D%7D", target.os},
      {"%7B%7Barch%7D%7D", target.arch},
      {"%7B%7Bbundle_type%7D%7D", target.bundle_type},
      {"{{current_version}}", version},
      {"{{target}}", target.os},
      {"{{arch}}", target.arch},
      {"{{bundle_type}}", target.bundle_type},
  };
  for (const auto& [from, to] : replacements) {
    text = replace_all(std::move(text), from, to);
  }
  return parse_url(text);
}

}  // namespace orvel
