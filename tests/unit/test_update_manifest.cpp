/*
 * Pins down how a release manifest is read: which documents are accepted, which are refused and
 * with what text, and what the accepted ones yield. A manifest is either flat, with one url and
 * signature at the top level, or keyed, with a pair for each platform under `platforms`. A table
 * covers the refusals, and the tests after it look at the parsed values, the asset lookup and the
 * limit on nesting.
 */
#include "update/update_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace orvel {
namespace {

// One document and its outcome. An error of `*` means that the document must be refused but the
// wording is left open, as in the cases with a malformed version.
struct ManifestCase {
  const char* json;
  const char* error;  // nullptr when the manifest is read
};

TEST(ReleaseManifest, ReadsOrRefusesWithExactText) {
  // Columns count from 1. In `{"version": 5}` the number is character 13, while `true` in its
  // place ends at 16. A string is reported at its closing quote, but an array or object at its
  // opening bracket, so `[1]` after `"platforms": ` gives column 35. A repeated key is refused
  // before its value is looked at: a second `version` of `5` gives the duplicate error, not the
  // type error. `name` is an alias of `version`, so having both is a duplicate too, reported as
  // `version`. A null `platforms` leaves the manifest flat, whereas an empty object makes it keyed
  // and lifts the need for a url.
  const ManifestCase cases[] = {
      // Flat form.
      {R"({"version": "0.2.0", "url": "https://u.test/a.tar.gz", "signature": "c2ln"})", nullptr},
      {R"({"name": "0.2.0", "url": "https://u.test/a.tar.gz", "signature": "c2ln"})", nullptr},
      {R"({"version": "0.2.0", "url": "https://u.test/a", "signature": "c2ln", "extra": [1, {}]})",
       nullptr},
      {R"({"version": "0.2.0", "signature": "c2ln"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "0.2.0", "url": null, "signature": "c2ln"})",
       "the `url` field was not set on the updater response"},
      {R"({"version": "0.2.0", "url": "https://u.test/a"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version": "0.2.0", "url": "https://u.test/a", "signature": null, "platforms": null})",
       "the `signature` field was not set on the updater response"},
      // Keyed form: top-level url and signature play no part, but a url must still parse.
      {R"({"version": "0.2.0", "platforms": {"linux-x86_64": {"url": "https://u.test/a", "signature": "c2ln"}}})",
       nullptr},
      {R"({"version": "0.2.0", "platforms": {}})", nullptr},
      {R"({"version": "0.2.0", "url": "not a url", "platforms": {}})",
       "relative URL without a base"},
      {R"({"version": "0.2.0", "platforms": {"darwin-aarch64": {"url": "https://u.test/a"}}})",
       "missing field `signature`"},
      {R"({"version": "0.2.0", "platforms": {"x": {"signature": "c2ln"}}})", "missing field `url`"},
      {R"({"version": "0.2.0", "platforms": {"x": {"url": "::", "signature": "c2ln"}}})",
       "relative URL without a base"},
      {R"({"version": "0.2.0", "platforms": {"x": {"url": "https://u.test/a", "signature": "c2ln", "url": "https://u.test/b"}}})",
       "duplicate field `url`"},
      {R"({"version": "0.2.0", "platforms": {"x": {"url": "https://u.test/a", "signature": "s"}, "x": {"url": "https://u.test/a", "signature": "s"}}})",
       "duplicate field `x`"},
      {R"({"version": "0.2.0", "platforms": [1]})",
       "invalid type: an array, expected an object or null at line 1 column 35"},
      {R"({"version": "0.2.0", "platforms": {"x": "https://u.test/a"}})",
       "invalid type: string \"https://u.test/a\", expected an object with `url` and `signature` "
       "at line 1 column 58"},
      // The version field, its alias and duplicates.
      {R"({"url": "https://u.test/a", "signature": "c2ln"})", "missing field `version`"},
      {R"({})", "missing field `version`"},
      {R"({"version": "0.2.0", "name": "0.2.0", "url": "https://u.test/a", "signature": "s"})",
       "duplicate field `version`"},
      {R"({"name": "0.2.0", "version": "0.2.0"})", "duplicate field `version`"},
      {R"({"version": "0.2.0", "version": "0.3.0"})", "duplicate field `version`"},
      {R"({"version": "0.2.0", "notes": "a", "notes": "b"})", "duplicate field `notes`"},
      {R"({"version": "0.2.0", "other": 1, "other": 2})", "duplicate field `other`"},
      {R"({"version": "0.2.0", "other": {"a": 1, "a": 2}})", "duplicate field `a`"},
      // The first fault in document order wins.
      {R"({"version": 5, "version": "0.2.0"})",
       "invalid type: integer `5`, expected a string at line 1 column 13"},
      {R"({"version": "0.2.0", "version": 5})", "duplicate field `version`"},
      // Types, with where the value ends.
      {R"({"version": 5})", "invalid type: integer `5`, expected a string at line 1 column 13"},
      {"{\n  \"version\": -1.5e3\n}",
       "invalid type: floating point `-1.5e3`, expected a string at line 2 column 19"},
      {R"({"version": null})", "invalid type: null, expected a string at line 1 column 16"},
      {R"({"version": true})",
       "invalid type: boolean `true`, expected a string at line 1 column 16"},
      {R"({"version": "0.2.0", "notes": ["a"]})",
       "invalid type: an array, expected a string or null at line 1 column 31"},
      {R"({"version": "0.2.0", "url": 7})",
       "invalid type: integer `7`, expected a string or null at line 1 column 29"},
      {R"({"version": "0.2.0", "signature": {}})",
       "invalid type: an object, expected a string or null at line 1 column 35"},
      {R"(["0.2.0"])",
       "invalid type: an array, expected a release manifest object at line 1 column 1"},
      {R"("0.2.0")",
       "invalid type: string \"0.2.0\", expected a release manifest object at line 1 column 7"},
      // Version texts are semantic versions after any leading "v".
      {R"({"version": "vv0.2.0", "url": "https://u.test/a", "signature": "s"})", nullptr},
      {R"({"version": "0.2", "url": "https://u.test/a", "signature": "s"})", "*"},
      {R"({"version": "V0.2.0", "url": "https://u.test/a", "signature": "s"})", "*"},
      // Publication time.
      {R"({"version": "0.2.0", "pub_date": "2024-05-01T10:00:00Z", "url": "https://u.test/a", "signature": "s"})",
       nullptr},
      {R"({"version": "0.2.0", "pub_date": null, "url": "https://u.test/a", "signature": "s"})",
       nullptr},
      {R"({"version": "0.2.0", "pub_date": "2024-05-01", "url": "https://u.test/a", "signature": "s"})",
       "invalid value for `pub_date`: invalid RFC 3339 date-time `2024-05-01`: expected `T` "
       "between date and time at offset 10, found the end of the text"},
      // The pub_date is judged after every field has been matched.
      {R"({"version": "0.2.0", "pub_date": "x"})",
       "invalid value for `pub_date`: invalid RFC 3339 date-time `x`: expected 4 digits of the "
       "year at offset 0, found `x`"},
      {R"({"pub_date": "x"})", "missing field `version`"},
      // JSON syntax.
      {"",
       "error decoding response body: parse error at line 1, column 1: syntax error while "
       "parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"<html>", "*"},
      {R"({"version": "0.2.0"} x)", "*"},
  };
  for (const auto& c : cases) {
    auto manifest = read_release_manifest(c.json);
    if (c.error == nullptr) {
      // Prints the document next to the error, since the table rows have no names to tell them
      // apart.
      EXPECT_TRUE(manifest) << c.json << "\n -> " << manifest.error().message;
    } else {
      // An assertion, not an expectation, because the lines below read the error, which exists
      // only when the manifest was refused.
      ASSERT_FALSE(manifest) << c.json;
      if (std::string(c.error) != "*") {
        EXPECT_EQ(manifest.error().message, c.error) << c.json;
      }
    }
  }
}

TEST(ReleaseManifest, KeepsValuesAndTheDocument) {
  // Chosen so that the parsed value differs from the text for the version, the date and the url; a
  // reader that merely copied strings would fail.
  auto m = read_release_manifest(R"({
    "version": "v0.2.0+7", "notes": "Fixes", "pub_date": "2024-05-01T12:00:00+02:00",
    "url": "HTTPS://U.test/./a b.tar.gz", "signature": "c2ln", "custom": {"n": 1}
  })");
  ASSERT_TRUE(m) << m.error().message;
  // The leading `v` is dropped while the build metadata `+7` stays.
  EXPECT_EQ(m->version.to_string(), "0.2.0+7");
  EXPECT_EQ(m->notes, "Fixes");
  ASSERT_TRUE(m->pub_date);
  // The offset is applied: 12:00 at +02:00 is 10:00 UTC on 2024-05-01, which is 1714557600.
  EXPECT_EQ(m->pub_date->unix_seconds(), 1714557600);
  // Normalized on reading: scheme and host in lower case, the `./` segment removed and the space
  // encoded as `%20`.
  EXPECT_EQ(m->url, "https://u.test/a%20b.tar.gz");
  EXPECT_FALSE(m->platforms);
  // The document is kept beside the parsed fields, so a field the reader does not know, such as
  // `custom`, can still be reached.
  EXPECT_EQ(m->json["custom"]["n"], 1);
  // The kept document has the text as it was sent, with the `v` that the parsed version lost.
  EXPECT_EQ(m->json["version"], "v0.2.0+7");
  // Flat form serves every key.
  EXPECT_EQ(m->asset_for("anything")->url, "https://u.test/a%20b.tar.gz");

  // Carries a top-level pair as well as platforms, to show which of them answers a lookup. The
  // extra `size` in one entry must not cause a refusal.
  auto keyed = read_release_manifest(R"({"version": "1.0.0", "url": "https://u.test/flat",
    "signature": "flat", "platforms": {
      "linux-x86_64": {"url": "https://u.test/linux", "signature": "s1"},
      "darwin-x86_64": {"url": "https://u.test/mac", "signature": "s2", "size": 5}}})");
  ASSERT_TRUE(keyed) << keyed.error().message;
  EXPECT_EQ(keyed->asset_for("linux-x86_64")->url, "https://u.test/linux");
  // Reads the signature where the line above reads the url, so both halves of an entry are covered
  // and a mix-up between the two platforms would show.
  EXPECT_EQ(keyed->asset_for("darwin-x86_64")->signature, "s2");
  // In keyed form the top-level pair plays no part.
  EXPECT_FALSE(keyed->asset_for("linux-x86_64-app"));
}

TEST(ReleaseManifest, RefusesVeryDeepDocuments) {
  // The 200 arrays sit inside the outer object, which makes 201 levels, well past the limit of
  // 128. The brackets are balanced and the version is valid, so depth is the only ground for
  // refusal.
  const std::string deep =
      "{\"version\": \"1.0.0\", \"x\": " + std::string(200, '[') + std::string(200, ']') + "}";
  auto m = read_release_manifest(deep);
  ASSERT_FALSE(m);
  // The limit is reported as a decoding error with its own text, so a deep document is told apart
  // from one with broken syntax.
  EXPECT_EQ(m.error().message,
            "error decoding response body: the JSON document nests deeper than 128 levels");
}

}  // namespace
}  // namespace orvel
