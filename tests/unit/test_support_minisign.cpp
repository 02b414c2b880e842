/*
 * Checks the minisign reader and verifier against keys and signatures made by the minisign
 * program, which must be installed for these tests to run. The suite makes its keys and message
 * once in a temporary directory; each test then signs, parses the signature text and verifies it
 * or expects a refusal. The malformed files are built by changing a good one, so a single fault is
 * behind each error.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include "minisign_test_support.h"

#include <cstdlib>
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

// Two key pairs made by the real minisign program, and a message signed with the first.
class MinisignTest : public ::testing::Test {
 protected:
  // Runs once for the whole suite, because each key pair needs a run of an outside program.
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/orvel-minisign-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    for (const char* name : {"a", "b"}) {
      ASSERT_EQ(test::make_key_pair(dir_, name), 0);
    }
    // 100003 bytes, long enough for the test that changes byte 5000.
    write_file(dir_ / "message", std::string(100000, 'x') + "end");
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Signs the message with key "a"; legacy signatures cover the message itself.
  static std::string sign(bool legacy, const std::string& comment = "timestamp:1\tfile:message") {
    std::vector<std::string> args = {"minisign", "-S",
                                     "-s",       (dir_ / "a.key").string(),
                                     "-m",       (dir_ / "message").string(),
                                     "-x",       (dir_ / "message.sig").string(),
                                     "-t",       comment};
    if (legacy) {
      args.push_back("-l");
    }
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void.
    EXPECT_EQ(run(args), 0);
    return read_file(dir_ / "message.sig");
  }

  static std::vector<std::uint8_t> message() {
    const std::string m = read_file(dir_ / "message");
    return {m.begin(), m.end()};
  }

  static MinisignPublicKey key(const char* name) {
    auto k = parse_minisign_public_key(read_file(dir_ / (std::string(name) + ".pub")));
    EXPECT_TRUE(k) << k.error().message;
    return *k;
  }

  // Static because the suite's set-up runs before any test object exists; inline lets it be
  // defined inside the class.
  static inline fs::path dir_;
};

TEST_F(MinisignTest, VerifiesPrehashedAndLegacySignatures) {
  for (const bool legacy : {false, true}) {
    auto sig = parse_minisign_signature(sign(legacy));
    ASSERT_TRUE(sig) << sig.error().message;
    // Without -l the program signs a hash of the message, and the signature's tag says so.
    EXPECT_EQ(sig->prehashed(), !legacy);
    EXPECT_EQ(sig->trusted_comment, "timestamp:1\tfile:message");
    EXPECT_TRUE(verify_minisign(key("a"), *sig, message())) << legacy;

    auto changed = message();
    // Flips the lowest bit of one byte, turning an 'x' into a 'y'.
    changed[5000] ^= 1;
    auto result = verify_minisign(key("a"), *sig, changed);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "The signature verification failed");

    // A signature carries the id of its key, so a wrong key is named as such instead of being
    // reported as a failed verification.
    result = verify_minisign(key("b"), *sig, message());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message,
              "The signature was created with a different key than the one provided");
  }
}

TEST_F(MinisignTest, TrustedCommentIsBoundByGlobalSignature) {
  auto sig = parse_minisign_signature(sign(false, "timestamp:1\tversion:0.2.0"));
  ASSERT_TRUE(sig);
  // The message and its own signature still match here. Only the second signature, which also
  // covers the trusted comment, can notice the change.
  sig->trusted_comment = "timestamp:1\tversion:0.2.1";
  auto result = verify_minisign(key("a"), *sig, message());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "The signature verification failed");
}

TEST_F(MinisignTest, RefusesMalformedFiles) {
  const std::string good = sign(false);
  std::vector<std::string> lines;
  std::stringstream ss(good);
  for (std::string line; std::getline(ss, line);) {
    lines.push_back(line);
  }
  // Untrusted comment, signature, trusted comment, global signature.
  ASSERT_EQ(lines.size(), 4u);
  const std::string pub = read_file(dir_ / "a.pub");
  // 56 Base64 characters hold 42 bytes: 2 of tag, 8 of key id and 32 of key. 42 divides by 3, so
  // there is no padding.
  const std::string pub_line = pub.substr(pub.find('\n') + 1, 56);
  auto with_tag = [](const std::string& line, const char* tag) {
    std::string decoded;
    // Re-encode the line's bytes with another algorithm tag.
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : line) {
      if (c == '=') break;
      acc = (acc << 6) | static_cast<std::uint32_t>(kAlphabet.find(c));
      bits += 6;
      // Each character adds six bits and a byte leaves as soon as eight are there: 12 bits give
      // one byte and keep 4, then 10 give one and keep 2, then 8 give the third.
      if (bits >= 8) {
        bits -= 8;
        decoded += static_cast<char>((acc >> bits) & 0xFF);
      }
    }
    decoded[0] = tag[0];
    decoded[1] = tag[1];
    return base64(decoded);
  };
  const std::string invalid = "Invalid encoding in minisign data";
  const std::string unsupported =
      "This signature algorithm is not supported by this implementation";
  struct Case {
    std::string text;
    std::string error;
  };
  // Cutting four characters leaves readable Base64 that is three bytes short, so the length is
  // what gets refused. That check has to come before the tag, since the cut also moves other bytes
  // into the tag's place. Only a line of full length with a foreign tag reports an unsupported
  // algorithm.
  const Case signature_cases[] = {
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n", invalid},
      {good + "extra\n", invalid},
      {lines[0] + "\n" + lines[1].substr(4) + "\n" + lines[2] + "\n" + lines[3] + "\n", invalid},
      {lines[0] + "\n" + lines[1] + "\n" + "trusted: x\n" + lines[3] + "\n", invalid},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3].substr(4) + "\n", invalid},
      {lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n" + "!!!!\n", invalid},
      {lines[0] + "\n" + with_tag(lines[1], "Xd") + "\n" + lines[2] + "\n" + lines[3] + "\n",
       unsupported},
  };
  for (const auto& c : signature_cases) {
    auto sig = parse_minisign_signature(c.text);
    ASSERT_FALSE(sig) << c.text;
    EXPECT_EQ(sig.error().message, c.error) << c.text;
  }
  // Without the final line feed and with CR LF line ends the file still reads.
  EXPECT_TRUE(parse_minisign_signature(good.substr(0, good.size() - 1)));
  EXPECT_TRUE(parse_minisign_signature(lines[0] + "\r\n" + lines[1] + "\r\n" + lines[2] + "\r\n" +
                                       lines[3] + "\r\n"));

  // The first text lacks the comment line; the second holds 52 characters, which is 39 bytes
  // instead of 42.
  const Case key_cases[] = {
      {pub_line + "\n", invalid},
      {"untrusted comment: x\n" + pub_line.substr(0, 52) + "\n", invalid},
      {"untrusted comment: x\n" + with_tag(pub_line, "Xd") + "\n", unsupported},
  };
  for (const auto& c : key_cases) {
    auto k = parse_minisign_public_key(c.text);
    ASSERT_FALSE(k) << c.text;
    EXPECT_EQ(k.error().message, c.error) << c.text;
  }
  // The key reader also takes the tag "ED", known from prehashed signatures, and not just the
  // usual "Ed".
  auto upper = parse_minisign_public_key("untrusted comment: x\n" + with_tag(pub_line, "ED"));
  EXPECT_TRUE(upper);
}

}  // namespace
}  // namespace orvel
