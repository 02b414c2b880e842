// Feeds every stored input of the release manifest and archive fuzz targets (seed corpus and
// past crashes) through the same property checks the fuzz targets run, built with the normal
// compiler. The archives are really installed, into a scratch directory of each test.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <span>
#include <string>

#include "../../fuzz/checks/bundle_installer_checks.h"
#include "../../fuzz/checks/stored_inputs.h"
#include "../../fuzz/checks/update_manifest_checks.h"

namespace orvel::fuzz {
namespace {

namespace fs = std::filesystem;

std::string param_name(const testing::TestParamInfo<StoredInput>& info) { return info.param.name; }

class ManifestFuzzInput : public testing::TestWithParam<StoredInput> {};

TEST_P(ManifestFuzzInput, KeepsTheManifestProperties) {
  EXPECT_EQ(check_manifest_input(read_input(GetParam().path)), "");
}

INSTANTIATE_TEST_SUITE_P(Stored, ManifestFuzzInput,
                         testing::ValuesIn(stored_inputs(ORVEL_SOURCE_DIR, "update_manifest")),
                         param_name);

class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "orvel-fuzz-regression.XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = fs::canonical(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class ArchiveFuzzInput : public testing::TestWithParam<StoredInput> {};

TEST_P(ArchiveFuzzInput, InstallsOrRefusesCleanly) {
  ScratchDir scratch;
  ASSERT_FALSE(scratch.path().empty());
  EXPECT_EQ(check_install_input(bytes_of(read_input(GetParam().path)), scratch.path()), "");
}

INSTANTIATE_TEST_SUITE_P(Stored, ArchiveFuzzInput,
                         testing::ValuesIn(stored_inputs(ORVEL_SOURCE_DIR, "bundle_installer")),
                         param_name);

TEST(FuzzRegressionHarness, FindsTheSeedCorpus) {
  EXPECT_GE(stored_inputs(ORVEL_SOURCE_DIR, "update_manifest").size(), 3u);
  EXPECT_GE(stored_inputs(ORVEL_SOURCE_DIR, "bundle_installer").size(), 3u);
}

// The seed archive that is a well-formed bundle really installs, so the success-side checks
// run on it; the one that climbs out through a link is refused.
TEST(FuzzRegressionHarness, SeedArchivesReachBothOutcomes) {
  const fs::path corpus = fs::path(ORVEL_SOURCE_DIR) / "fuzz/corpus/bundle_installer";
  {
    ScratchDir scratch;
    ASSERT_EQ(check_install_input(bytes_of(read_input(corpus / "good_bundle")), scratch.path()),
              "");
    EXPECT_EQ(read_file_text(scratch.path() / "Orvel.app/Contents/Resources/app.txt"), "resource");
  }
  {
    ScratchDir scratch;
    ASSERT_EQ(
        check_install_input(bytes_of(read_input(corpus / "link_up_then_out")), scratch.path()), "");
    EXPECT_EQ(read_file_text(scratch.path() / "Orvel.app/Contents/MacOS/orvel"), kOldExecutable);
  }
}

}  // namespace
}  // namespace orvel::fuzz
