// Feeds every stored input of the URL and minisign fuzz targets (seed corpus and past crashes)
// through the same property checks the fuzz targets run, built with the normal compiler.

#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/checks/minisign_checks.h"
#include "../../fuzz/checks/stored_inputs.h"
#include "../../fuzz/checks/url_checks.h"

namespace orvel::fuzz {
namespace {

std::string param_name(const testing::TestParamInfo<StoredInput>& info) { return info.param.name; }

class UrlFuzzInput : public testing::TestWithParam<StoredInput> {};

TEST_P(UrlFuzzInput, KeepsTheUrlProperties) {
  EXPECT_EQ(check_url_input(read_input(GetParam().path)), "");
}

INSTANTIATE_TEST_SUITE_P(Stored, UrlFuzzInput,
                         testing::ValuesIn(stored_inputs(ORVEL_SOURCE_DIR, "url")), param_name);

class MinisignFuzzInput : public testing::TestWithParam<StoredInput> {};

TEST_P(MinisignFuzzInput, KeepsTheMinisignProperties) {
  EXPECT_EQ(check_minisign_input(read_input(GetParam().path)), "");
}

INSTANTIATE_TEST_SUITE_P(Stored, MinisignFuzzInput,
                         testing::ValuesIn(stored_inputs(ORVEL_SOURCE_DIR, "minisign")),
                         param_name);

// The checks themselves must be able to fail, and the stored inputs must be there.
TEST(FuzzRegressionHarness, FindsTheSeedCorpus) {
  EXPECT_GE(stored_inputs(ORVEL_SOURCE_DIR, "url").size(), 5u);
  EXPECT_GE(stored_inputs(ORVEL_SOURCE_DIR, "minisign").size(), 3u);
}

TEST(FuzzRegressionHarness, VerifiesTheStoredSignature) {
  // The seed holds a real key, a signature the minisign program made, and the signed message;
  // breaking the message must turn the check's verification path into a refusal.
  const std::string input =
      read_input(std::filesystem::path(ORVEL_SOURCE_DIR) / "fuzz/corpus/minisign/verify_prehashed");
  const std::size_t first = input.find('\0');
  const std::size_t second = input.find('\0', first + 1);
  ASSERT_NE(second, std::string::npos);
  Result<MinisignPublicKey> key = parse_minisign_public_key(input.substr(0, first));
  Result<MinisignSignature> signature =
      parse_minisign_signature(input.substr(first + 1, second - first - 1));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(
      verify_minisign(*key, *signature, bytes_of(std::string_view(input).substr(second + 1))));
  EXPECT_FALSE(verify_minisign(*key, *signature, bytes_of("something else")));
}

}  // namespace
}  // namespace orvel::fuzz
