// What the conformance data does not pin down: our error texts, the IDNA options, the origin
// rule for nested blob URLs and the record accessors. The data itself runs in
// test_support_url_conformance.cpp.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/url.h"

namespace orvel {
namespace {

// A null base means that the input is parsed on its own.
struct ErrorCase {
  const char* input;
  const char* base;
  const char* message;
};

TEST(ParseUrl, FailuresNameTheirFault) {
  // Percent signs in a host are decoded before its characters are checked, so %25 is refused as a
  // bare '%' and %00 as a zero byte. A host whose last part is a number is read as an IPv4
  // address, which is why 1.2.x.4 fails for its third part and not as an unknown name. 65536 is
  // one above the largest port, and the 20-digit port must give the same error instead of wrapping
  // round.
  const std::vector<ErrorCase> cases = {
      {"foo", nullptr, "relative URL without a base"},
      {"", nullptr, "relative URL without a base"},
      {"/path", nullptr, "relative URL without a base"},
      {"x", "mailto:a@example.com", "relative URL against a base with an opaque path"},
      {"http://example.com:8a/", nullptr, "invalid port number"},
      {"http://example.com:65536/", nullptr, "port number out of range"},
      {"http://example.com:99999999999999999999/", nullptr, "port number out of range"},
      {"http://exa<mple.com/", nullptr, "invalid domain character"},
      {"http://exa%25mple.com/", nullptr, "invalid domain character"},
      {"http://a%00b/", nullptr, "invalid domain character"},
      {"http://", nullptr, "missing host"},
      {"http://user@/", nullptr, "credentials without a host"},
      {"http://[::1/", nullptr, "invalid IPv6 address"},
      {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, "invalid IPv6 address"},
      {"http://1.2.3.4.5/", nullptr, "invalid IPv4 address: too many parts"},
      {"http://256.1.1.1/", nullptr, "invalid IPv4 address: part out of range"},
      {"http://1.2.x.4/", nullptr, "invalid IPv4 address: non-numeric part"},
      {"foo://a b/", nullptr, "invalid host character"},
      {"http://xn--/", nullptr, "invalid international domain name"},
      {"http://\xEF\xBF\xBD/", nullptr, "invalid international domain name"},
  };
  for (const ErrorCase& c : cases) {
    // Lives outside the if, because the pointer passed to parse_url must still point at a living
    // object.
    std::optional<Url> base;
    if (c.base) base = *parse_url(c.base);
    auto url = parse_url(c.input, base ? &*base : nullptr);
    ASSERT_FALSE(url) << c.input << " parsed as " << url->href();
    EXPECT_EQ(url.error().message, c.message) << c.input;
  }
}

TEST(ParseUrl, HostsGoThroughNontransitionalUts46WithoutHyphenOrLengthChecks) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://fa\xC3\x9F.de/", "xn--fa-hia.de"},   // ß kept: nontransitional
      {"https://\xE2\x98\x83.net/", "xn--n3h.net"},  // a symbol UTS #46 keeps
      {"https://B\xC3\x9C"
       "CHER.example/",
       "xn--bcher-kva.example"},                // mapped to lower case
      {"https://-x-.example/", "-x-.example"},  // no hyphen checks
      {"https://ab--c.example/", "ab--c.example"},
      {"https://-\xC3\xBC.example/", "xn----eha.example"},
      {"https://\xC3\xBC-.example/", "xn----dha.example"},
      {"https://xn--n3h.net/", "xn--n3h.net"},  // a valid A-label passes
      {"https://a\xE3\x80\x82"
       "b/",
       "a.b"},  // ideographic full stop
      {"https://www.example.com./", "www.example.com."},
  };
  for (const auto& [input, hostname] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error().message;
    EXPECT_EQ(url->hostname(), hostname) << input;
  }
  // No DNS length limit: a 100-letter label and a 300-letter name are accepted.
  const std::string long_label(100, 'a');
  std::string long_name;
  for (int i = 0; i < 30; ++i) long_name += "abcdefghi.";
  for (const std::string& host : {long_label, long_name}) {
    auto url = parse_url("https://" + host + "/");
    ASSERT_TRUE(url) << host;
    EXPECT_EQ(url->hostname(), host);
  }
  // Nor for a long internationalised name (each label stays short).
  std::string long_idn;
  std::string long_idn_ascii;
  // Twenty labels of 13 characters, each with its dot, make 280 characters in ASCII.
  for (int i = 0; i < 20; ++i) {
    long_idn +=
        "b\xC3\xBC"
        "cher.";
    long_idn_ascii += "xn--bcher-kva.";
  }
  auto idn = parse_url("https://" + long_idn + "/");
  ASSERT_TRUE(idn) << idn.error().message;
  EXPECT_EQ(idn->hostname(), long_idn_ascii);
  // An A-label that does not decode, or decodes to plain ASCII, is invalid.
  EXPECT_FALSE(parse_url("https://xn--a.example/"));
  // This one decodes to "abc", which needs no encoding at all.
  EXPECT_FALSE(parse_url("https://xn--abc-.example/"));
}

TEST(ParseUrl, AddressesParseInEveryFormAndSerialiseCanonically) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"http://0x7f.1/", "127.0.0.1"},
      {"http://0177.0.0.1/", "127.0.0.1"},
      {"http://2130706433/", "127.0.0.1"},
      {"http://127.1/", "127.0.0.1"},
      {"http://4294967295/", "255.255.255.255"},
      {"http://[0:0:0:0:0:0:0:1]/", "[::1]"},
      {"http://[1:0:0:2:0:0:0:3]/", "[1:0:0:2::3]"},
      {"http://[1:0:0:2:0:0:3:4]/", "[1::2:0:0:3:4]"},
      {"http://[::ffff:192.168.0.1]/", "[::ffff:c0a8:1]"},
      {"http://[ABCD::]/", "[abcd::]"},
      {"http://[1:2:3:4:5:6:7:0]/", "[1:2:3:4:5:6:7:0]"},
  };
  for (const auto& [input, hostname] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input << ": " << url.error().message;
    EXPECT_EQ(url->hostname(), hostname) << input;
  }
  // 2^32, one more than four bytes can hold.
  EXPECT_FALSE(parse_url("http://4294967296/"));
}

TEST(UrlOrigin, TupleSchemesNestedBlobsAndOpaqueOrigins) {
  // An origin is scheme, host and port, so the user, path, query and fragment go and a scheme's
  // default port is left out. A blob URL takes the origin of the URL inside it, through as many
  // blob layers as there are. When the inner text has no such origin, or is no URL, the result is
  // the text "null". A scheme like foo gives "null" even with a host.
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"https://User:Pw@EXAMPLE.com:443/a?b#c", "https://example.com"},
      {"http://example.com:80/", "http://example.com"},
      {"http://example.com:8080/", "http://example.com:8080"},
      {"wss://example.com:444/", "wss://example.com:444"},
      {"ftp://example.com:21/", "ftp://example.com"},
      {"blob:https://example.com:8443/uuid", "https://example.com:8443"},
      {"blob:blob:blob:https://example.com/uuid", "https://example.com"},
      {"blob:ftp://example.com/", "ftp://example.com"},
      {"blob:about:blank", "null"},
      {"blob:file:///tmp/x", "null"},
      {"blob:not a url", "null"},
      {"file:///etc/passwd", "null"},
      {"data:text/plain,x", "null"},
      {"javascript:alert(1)", "null"},
      {"about:blank", "null"},
      {"foo://example.com/", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = parse_url(input);
    ASSERT_TRUE(url) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(UrlRecord, PortNumberAndHostPresence) {
  auto with_port = parse_url("https://example.com:8443/");
  ASSERT_TRUE(with_port);
  // The port comes as a number and as text, and host() includes it while hostname() does not.
  EXPECT_EQ(with_port->port_number(), 8443);
  EXPECT_EQ(with_port->port(), "8443");
  EXPECT_EQ(with_port->host(), "example.com:8443");
  EXPECT_TRUE(with_port->has_host());

  auto default_port = parse_url("https://example.com:443/");
  ASSERT_TRUE(default_port);
  // The default port is dropped while parsing, so a port written as 443 cannot be told from one
  // left out.
  EXPECT_EQ(default_port->port_number(), std::nullopt);
  EXPECT_EQ(default_port->href(), "https://example.com/");

  auto no_host = parse_url("mailto:someone@example.com");
  ASSERT_TRUE(no_host);
  EXPECT_FALSE(no_host->has_host());
  EXPECT_TRUE(no_host->has_opaque_path());

  auto empty_host = parse_url("file:///tmp/x");
  ASSERT_TRUE(empty_host);
  EXPECT_TRUE(empty_host->has_host());
  EXPECT_EQ(empty_host->hostname(), "");

  // Relative resolution against a base, with dot segments removed.
  auto base = parse_url("https://example.com/a/b/c?q#f");
  ASSERT_TRUE(base);
  // The base gives its path without the last segment, /a/b/; ".." steps back to /a/, then d, "."
  // and e make /a/d/e. The base's query and fragment are not carried over.
  auto relative = parse_url("../d/./e?x#y", &*base);
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->href(), "https://example.com/a/d/e?x#y");
  EXPECT_EQ(relative->href_without_fragment(), "https://example.com/a/d/e?x");
}

}  // namespace
}  // namespace orvel
