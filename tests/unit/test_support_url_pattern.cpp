#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/url_pattern.h"

namespace orvel {
namespace {

// The URL is kept as raw text because matches takes unparsed input: text that is no URL at all is
// an ordinary non-match, not an error.
struct MatchCase {
  const char* pattern;
  const char* url;
  bool matches;
};

TEST(UrlPattern, MatchesOnSchemeHostAndNormalisedPortOnly) {
  // Port 443 is the default for https, so it may be written or left out on either side. A trailing
  // dot makes a different host, and a blob URL does not match through the origin inside it. In
  // "0x7f.1" the first part is 127 and the last fills the remaining three bytes, giving 127.0.0.1.
  // The UTF-8 host is split into two literals because the "c" after \xBC would otherwise be read
  // as another hex digit.
  const std::vector<MatchCase> cases = {
      {"https://app.example.org/*", "https://app.example.org", true},
      {"https://app.example.org/*", "https://app.example.org/", true},
      {"https://app.example.org/*", "https://app.example.org/a/b?c=d#e", true},
      {"https://app.example.org/*", "https://user:pw@app.example.org/x", true},
      {"https://app.example.org/*", "HTTPS://APP.EXAMPLE.ORG/x", true},
      {"https://app.example.org/*", "https://app.example.org:443/x", true},
      {"https://app.example.org:443/*", "https://app.example.org/x", true},
      {"https://APP.Example.org/*", "https://app.example.org/x", true},
      {"https://app.example.org/*", "https://app.example.org:8443/", false},
      {"https://app.example.org/*", "http://app.example.org/", false},
      {"https://app.example.org/*", "wss://app.example.org/", false},
      {"https://app.example.org/*", "https://sub.app.example.org/", false},
      {"https://app.example.org/*", "https://app.example.org./", false},
      {"https://app.example.org/*", "https://example.org/", false},
      {"https://app.example.org/*", "https://evil.example/?https://app.example.org/", false},
      {"https://app.example.org/*", "blob:https://app.example.org/1", false},
      {"https://app.example.org/*", "not a url", false},
      {"https://app.example.org/*", "", false},
      {"https://localhost:8443/*", "https://localhost:8443/index.html", true},
      {"https://localhost:8443/*", "https://localhost/index.html", false},
      {"https://localhost:8443/*", "https://localhost:8444/", false},
      {"http://127.0.0.1:8080/*", "http://0x7f.1:8080/", true},
      {"https://b\xC3\xBC"
       "cher.example/*",
       "https://xn--bcher-kva.example/x", true},
  };
  for (const MatchCase& c : cases) {
    auto pattern = UrlPattern::parse(c.pattern);
    // Stops the test if a pattern is refused, since the next line dereferences the result.
    ASSERT_TRUE(pattern) << c.pattern << ": " << pattern.error().message;
    EXPECT_EQ(pattern->matches(c.url), c.matches) << c.pattern << " against " << c.url;
  }
}

TEST(UrlPattern, ParseKeepsTheNormalisedOrigin) {
  auto pattern = UrlPattern::parse("HTTPS://Localhost:8443/*");
  ASSERT_TRUE(pattern);
  EXPECT_EQ(pattern->scheme(), "https");
  EXPECT_EQ(pattern->hostname(), "localhost");
  EXPECT_EQ(pattern->port(), 8443);
  auto default_port = UrlPattern::parse("https://example.com:443/*");
  ASSERT_TRUE(default_port);
  // The default port is stored as no port at all, which is why patterns with and without ":443"
  // behave alike.
  EXPECT_EQ(default_port->port(), std::nullopt);
}

TEST(UrlPattern, RejectsWhatIsNotAnOriginFollowedByAWildcardPath) {
  for (const char* bad : {
           "https://app.example.org",         // no wildcard path
           "https://app.example.org/",        // a path, but no wildcard
           "https://app.example.org/app/*",   // wildcard below a path
           "https://*.example.org/*",         // wildcard in the host
           "https://app.example.org:*/*",     // wildcard port
           "*://app.example.org/*",           // wildcard scheme
           "https://app.example.org/*?q",     // query after the wildcard
           "https://app.example.org/*#f",     // fragment after the wildcard
           "https://user@app.example.org/*",  // credentials
           "https://app.example.org/**",      // two wildcards
           "/*",                              // no origin
           "*", "", "https:///*", "mailto:*",
           "https://exa mple.org/*",  // not a URL
       }) {
    EXPECT_FALSE(UrlPattern::parse(bad)) << bad;
  }
}

}  // namespace
}  // namespace orvel
