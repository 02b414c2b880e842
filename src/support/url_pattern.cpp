#include "support/url_pattern.h"

#include "support/url.h"

namespace orvel {

Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  // Only a trailing "/*" may hold the wildcard; anywhere else "*" would need the full pattern
  // syntax, which no grant uses.
  const std::size_t star = pattern.find('*');
  if (star == std::string_view::npos) return fail("URL pattern without \"/*\" path");
  if (star != pattern.size() - 1 || star == 0 || pattern[star - 1] != '/') {
    return fail("URL pattern wildcard allowed only as the whole path \"/*\"");
  }
  auto url = parse_url(pattern);
  if (!url) return fail("invalid URL pattern: " + url.error().message);
  if (!url->has_host() || url->hostname().empty() || url->has_opaque_path()) {
    return fail("URL pattern without a host");
  }
  if (url->pathname() != "/*") {
    return fail("URL pattern wildcard allowed only as the whole path \"/*\"");
  }
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) {
    return fail("URL pattern may hold only an origin and \"/*\"");
  }
  UrlPattern result;
  result.scheme_ = url->scheme();
  result.hostname_ = url->hostname();
  result.port_ = url->port_number();
  return result;
}

bool UrlPattern::matches(std::string_view url_text) const {
  // Both sides go through the URL parser, so case, IDNA and default ports are normalised
  // the same way before they are compared. This is not the WHATWG URL Pattern Standard's
  // matcher: it compares three components of URL records from the basic URL parser (URL
  // Standard §4.4, https://url.spec.whatwg.org/#concept-basic-url-parser), the host as the
  // host serializer writes it (§3.6, https://url.spec.whatwg.org/#concept-host-serializer).
  auto url = parse_url(url_text);
  if (!url || !url->has_host()) return false;
  return url->scheme() == scheme_ && url->hostname() == hostname_ && url->port_number() == port_;
}

}  // namespace orvel
