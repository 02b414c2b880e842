/*
 * Checks that an update archive is accepted only when its minisign signature fits the archive, the
 * public key and the announced version. The fixture makes one temporary folder with two key pairs
 * and a synthetic archive, which the tests share. Each test signs that archive with a chosen
 * comment, puts the Base64 signature into an offer and passes both to verify_update_signature with
 * a public key. Refusals are compared by their whole message, so a change of wording there fails
 * these tests too.
 */
#include "update/signature_verification.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include "minisign_test_support.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace orvel {
namespace {

namespace fs = std::filesystem;
using test::base64;
using test::read_file;
using test::run;
using test::write_file;

// Release signatures made by the real minisign program with fresh keys, as the release
// tooling would publish them: the manifest carries the Base64 of the .minisig file.
class UpdateSignatureTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the keys and the archive are made a single
  // time. The tests must leave them unchanged.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/orvel-update-sig-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"maker", "other"}) {
      ASSERT_EQ(test::make_key_pair(dir_, name), 0);
    }
    std::string archive;
    // The i / 256 term shifts the pattern by one in each block of 256 bytes: byte 0 is 0, while
    // byte 256 is 1792 + 1 = 1793, which is 1 modulo 256. The blocks therefore differ from their
    // neighbours.
    for (int i = 0; i < 50000; ++i) {
      archive += static_cast<char>(i * 7 + i / 256);
    }
    std::ofstream(dir_ / "orvel.app.tar.gz", std::ios::binary) << archive;
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Encodes the whole .pub file, comment line included, and not just the key line in it.
  static std::string pubkey(const char* name = "maker") {
    return base64(read_file(dir_ / (std::string(name) + ".pub")));
  }

  // Reads the file anew on each call, so a test may alter the returned bytes without touching what
  // sign() signs.
  static std::vector<std::uint8_t> archive() {
    const std::string a = read_file(dir_ / "orvel.app.tar.gz");
    return {a.begin(), a.end()};
  }

  // The Base64 signature text for the archive.
  static std::string sign(const std::string& comment, const char* key = "maker",
                          bool legacy = false) {
    std::vector<std::string> args = {"minisign", "-S",
                                     "-s",       (dir_ / (std::string(key) + ".key")).string(),
                                     "-m",       (dir_ / "orvel.app.tar.gz").string(),
                                     "-x",       (dir_ / "archive.minisig").string(),
                                     "-t",       comment};
    if (legacy) {
      args.push_back("-l");
    }
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and do not
    // compile in a function returning a string.
    EXPECT_EQ(run(args), 0);
    // Each call writes the same archive.minisig, so the text is read back at once; earlier results
    // stay valid as they are copies.
    return base64(read_file(dir_ / "archive.minisig"));
  }

  static UpdateOffer offer(const std::string& version, const std::string& signature) {
    UpdateOffer o;
    o.current_version = "0.1.2";
    o.version = version;
    o.download_url = "https://u.test/orvel.app.tar.gz";
    o.signature = signature;
    return o;
  }

  // Static because SetUpTestSuite and TearDownTestSuite run without a test object.
  static inline fs::path dir_;
};

// Passed to minisign as the trusted comment, which the signature covers. Its fields are separated
// by tabs, and the version field is what gets compared with the offer.
constexpr const char* kSignedFor020 = "timestamp:1715000000\tfile:orvel.app.tar.gz\tversion:0.2.0";

TEST_F(UpdateSignatureTest, AcceptsGoodSignatures) {
  EXPECT_TRUE(
      verify_update_signature(archive(), offer("0.2.0", sign(kSignedFor020)), pubkey(), false));
  EXPECT_TRUE(
      verify_update_signature(archive(), offer("0.2.0", sign(kSignedFor020)), pubkey(), true));
  // Legacy signatures cover the archive itself instead of its digest.
  EXPECT_TRUE(verify_update_signature(archive(), offer("0.2.0", sign(kSignedFor020, "maker", true)),
                                      pubkey(), false));
  // A leading "v" in the signed version is not a difference.
  EXPECT_TRUE(
      verify_update_signature(archive(), offer("0.2.0", sign("version:v0.2.0")), pubkey(), false));
}

TEST_F(UpdateSignatureTest, RefusesWithExactTexts) {
  const std::string good = sign(kSignedFor020);
  auto changed = archive();
  // Flips a single bit and keeps the length, so only the content can give the change away.
  changed[1234] ^= 0x01;
  // Valid Base64 whose decoded bytes are not UTF-8, which gets past the first decoding step and
  // fails at the next.
  const std::string not_utf8 = base64("\xff\xfe untrusted comment\n");
  // A .minisig file has four lines; this one lacks the last, the signature over the trusted
  // comment.
  const std::string three_lines = base64("untrusted comment: x\nRWQ=\ntrusted comment: y\n");
  const std::string mismatch =
      "The update was signed for version 0.2.0 but the update endpoint announced version 0.2.1. "
      "The endpoint response may have been tampered with to force installing a different "
      "release.";
  struct Case {
    const char* what;
    std::vector<std::uint8_t> archive;
    UpdateOffer offer;
    std::string pubkey;
    bool require_signed_version;
    std::string error;
  };
  // Where a row is about the version, the signature itself is good, so the refusal comes from the
  // comparison. Those rows mostly pass false for require_signed_version: the flag excuses a
  // missing version, not a differing one. In "not base64!" the space, character 32, stands at
  // offset 3, as the message says.
  const Case cases[] = {
      {"one byte changed", changed, offer("0.2.0", good), pubkey(), false,
       "The signature verification failed"},
      {"legacy, one byte changed", changed, offer("0.2.0", sign(kSignedFor020, "maker", true)),
       pubkey(), false, "The signature verification failed"},
      {"another key", archive(), offer("0.2.0", sign(kSignedFor020, "other")), pubkey(), false,
       "The signature was created with a different key than the one provided"},
      {"signed for another version", archive(), offer("0.2.1", good), pubkey(), false, mismatch},
      {"build metadata differs", archive(), offer("0.2.0", sign("version:0.2.0+1")), pubkey(),
       false,
       "The update was signed for version 0.2.0+1 but the update endpoint announced version "
       "0.2.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"signed version is no semantic version", archive(), offer("0.2.0", sign("version:latest")),
       pubkey(), false,
       "The update was signed for version latest but the update endpoint announced version "
       "0.2.0. The endpoint response may have been tampered with to force installing a "
       "different release."},
      {"no version with requireSignedVersion", archive(),
       offer("0.2.0", sign("timestamp:1\tfile:orvel.app.tar.gz")), pubkey(), true,
       "The update signature does not specify the version it was signed for, which "
       "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
       "`requireSignedVersion`."},
      {"signature not Base64", archive(), offer("0.2.0", "not base64!"), pubkey(), false,
       "Invalid symbol 32, offset 3."},
      {"signature badly padded", archive(), offer("0.2.0", good.substr(0, good.size() - 1)),
       pubkey(), false, "Invalid padding"},
      {"signature not UTF-8", archive(), offer("0.2.0", not_utf8), pubkey(), false,
       "The signature " + not_utf8 +
           " could not be decoded, please check if it is a valid base64 string. The signature "
           "must be the text of the `.sig` file that the release tooling produced, passed as a "
           "string."},
      {"key not UTF-8", archive(), offer("0.2.0", good), not_utf8, false,
       "The signature " + not_utf8 +
           " could not be decoded, please check if it is a valid base64 string. The signature "
           "must be the text of the `.sig` file that the release tooling produced, passed as a "
           "string."},
      {"signature of three lines", archive(), offer("0.2.0", three_lines), pubkey(), false,
       "Invalid encoding in minisign data"},
      {"key of one line", archive(), offer("0.2.0", good), base64("RWQ=\n"), false,
       "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    auto result = verify_update_signature(c.archive, c.offer, c.pubkey, c.require_signed_version);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().message, c.error) << c.what;
  }
}

TEST_F(UpdateSignatureTest, VersionFieldIsOptionalUnlessRequired) {
  const std::string unversioned = sign("timestamp:1\tfile:orvel.app.tar.gz");
  EXPECT_TRUE(verify_update_signature(archive(), offer("0.2.0", unversioned), pubkey(), false));
  // Only the first "version:" field counts, and only at the start of a field.
  const std::string first_wins = sign("xversion:9.9.9\tversion:0.2.0\tversion:0.3.0");
  EXPECT_TRUE(verify_update_signature(archive(), offer("0.2.0", first_wins), pubkey(), true));
  EXPECT_FALSE(verify_update_signature(archive(), offer("0.3.0", first_wins), pubkey(), true));
}

}  // namespace
}  // namespace orvel
