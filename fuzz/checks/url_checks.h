#pragma once

// Properties every parse_url result must have. Shared by the fuzz target and the regression
// test, which feed the same inputs through them. Each check returns "" or what went wrong.

#include <string>
#include <string_view>

#include "support/url.h"

namespace orvel::fuzz {

// A URL's own properties: the serialisation is printable ASCII, its parts fit together, and
// parsing it again (without a base) gives the same URL.
inline std::string check_parsed_url(const Url& url, std::string_view context) {
  const std::string href = url.href();
  const std::string where = std::string(context) + ": href \"" + href + "\": ";
  for (char c : href) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E) return where + "holds a byte outside printable ASCII";
  }
  if (url.protocol() != url.scheme() + ":") return where + "protocol is not scheme + \":\"";
  if (!href.starts_with(url.protocol())) return where + "does not start with its protocol";
  std::string rebuilt = url.href_without_fragment();
  if (url.fragment()) rebuilt += "#" + *url.fragment();
  if (rebuilt != href) return where + "href_without_fragment + fragment differs: " + rebuilt;
  if (url.fragment() && !url.fragment()->empty() && url.hash() != "#" + *url.fragment()) {
    return where + "hash does not match the fragment";
  }
  if (url.query() && !url.query()->empty() && url.search() != "?" + *url.query()) {
    return where + "search does not match the query";
  }
  if (url.port_number() && url.port_number() == default_port(url.scheme())) {
    return where + "keeps the default port";
  }
  if (url.port_number() && url.port() != std::to_string(*url.port_number())) {
    return where + "port text does not match the port";
  }
  // The getters and the origin must work on every URL the parser returns.
  const std::string pieces =
      url.host() + url.hostname() + url.pathname() + url.origin() + url.username() + url.password();
  (void)pieces;

  Result<Url> again = parse_url(href);
  if (!again) return where + "does not parse again: " + again.error().message;
  if (again->href() != href) return where + "parses again as \"" + again->href() + "\"";
  if (again->origin() != url.origin()) return where + "origin changes on parsing again";
  return {};
}

// The bases relative inputs are resolved against besides the one the input itself names.
inline constexpr std::string_view kFixedBases[] = {
    "https://user:pass@example.org:8080/a/b/c?q=1#f",
    "file:///C:/dir/file",
    "sc://host/p/q",
    "sc:opaque",
};

// Parses `input` alone and against the fixed bases; when it holds a line feed, also parses the
// text after the first one against the text before it.
inline std::string check_url_input(std::string_view input) {
  if (Result<Url> url = parse_url(input); url) {
    if (std::string problem = check_parsed_url(*url, "no base"); !problem.empty()) return problem;
  } else if (url.error().message.empty()) {
    return "parse_url failed without a message";
  }
  for (std::string_view base_text : kFixedBases) {
    Result<Url> base = parse_url(base_text);
    if (!base) return "fixed base does not parse: " + std::string(base_text);
    Result<Url> url = parse_url(input, &*base);
    if (url) {
      const std::string problem = check_parsed_url(*url, "base " + std::string(base_text));
      if (!problem.empty()) return problem;
    }
  }
  if (const std::size_t newline = input.find('\n'); newline != std::string_view::npos) {
    Result<Url> base = parse_url(input.substr(0, newline));
    if (base) {
      Result<Url> url = parse_url(input.substr(newline + 1), &*base);
      if (url) {
        const std::string problem = check_parsed_url(*url, "base " + base->href());
        if (!problem.empty()) return problem;
      }
    }
  }
  return {};
}

}  // namespace orvel::fuzz
