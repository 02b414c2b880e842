#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"
#include "support/host.h"

namespace orvel {

// A parsed URL record, as the WHATWG URL Standard's basic URL parser produces it. The getters
// with URL API names return what the same-named attributes of a browser's URL object return.
// URL Standard §4.1 "URL representation", https://url.spec.whatwg.org/#concept-url
// (section numbers and step numbers here follow the August 2025 review draft, see url.cpp).
class Url {
 public:
  const std::string& scheme() const { return scheme_; }
  // §4.2 "URL miscellaneous", https://url.spec.whatwg.org/#is-special
  bool is_special() const;

  // The URL serializer: §4.5 "URL serializing",
  // https://url.spec.whatwg.org/#concept-url-serializer
  std::string href() const;
  // The serializer with its "exclude fragment" flag set.
  std::string href_without_fragment() const;

  // The getters of §6.1 "URL class" (https://url.spec.whatwg.org/#url-class), each at the
  // attribute's anchor, for example https://url.spec.whatwg.org/#dom-url-hostname.

  std::string protocol() const;
  std::string username() const { return username_; }
  std::string password() const { return password_; }
  std::string host() const;  // host, and ":" port when there is one
  std::string hostname() const;
  std::string port() const;  // decimal, "" when none
  std::string pathname() const;
  std::string search() const;
  std::string hash() const;

  std::optional<std::uint16_t> port_number() const { return port_; }
  bool has_host() const { return host_.has_value(); }
  const std::optional<Host>& host_record() const { return host_; }
  bool has_opaque_path() const { return opaque_path_; }
  const std::optional<std::string>& query() const { return query_; }
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The ASCII serialisation of the origin. A tuple origin for http, https, ws, wss and ftp;
  // for blob the origin of the URL its path holds, followed the same way; otherwise opaque,
  // serialised "null". §4.7 "Origin", https://url.spec.whatwg.org/#concept-url-origin
  std::string origin() const;

 private:
  friend class UrlParser;

  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<Host> host_;
  std::optional<std::uint16_t> port_;
  bool opaque_path_ = false;
  std::string opaque_path_text_;   // when opaque_path_
  std::vector<std::string> path_;  // otherwise
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Parses `input` with the basic URL parser, relative to `base` when given. The error names
// the fault as the parser met it, for example "relative URL without a base".
// §4.4 "URL parsing", https://url.spec.whatwg.org/#concept-basic-url-parser, always with
// UTF-8 and without a state override: nothing here sets a single component of a URL.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// The default port of a special scheme; nothing for "file" and for non-special schemes.
// §4.2 "URL miscellaneous", https://url.spec.whatwg.org/#default-port
std::optional<std::uint16_t> default_port(std::string_view scheme);
// §4.2, https://url.spec.whatwg.org/#special-scheme
bool is_special_scheme(std::string_view scheme);

}  // namespace orvel
