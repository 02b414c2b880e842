// Feeds every stored input of the hand-over and D-Bus reply fuzz targets (seed corpus and past
// crashes) through the same property checks the fuzz targets run, built with the normal
// compiler.

#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/checks/dbus_reply_checks.h"
#include "../../fuzz/checks/hand_over_checks.h"
#include "../../fuzz/checks/stored_inputs.h"

namespace orvel::fuzz {
namespace {

std::string param_name(const testing::TestParamInfo<StoredInput>& info) { return info.param.name; }

class HandOverFuzzInput : public testing::TestWithParam<StoredInput> {};

TEST_P(HandOverFuzzInput, KeepsTheHandOverProperties) {
  EXPECT_EQ(check_hand_over_input(read_input(GetParam().path)), "");
}

INSTANTIATE_TEST_SUITE_P(Stored, HandOverFuzzInput,
                         testing::ValuesIn(stored_inputs(ORVEL_SOURCE_DIR, "hand_over")),
                         param_name);

class DbusReplyFuzzInput : public testing::TestWithParam<StoredInput> {};

TEST_P(DbusReplyFuzzInput, KeepsTheDbusReplyProperties) {
  EXPECT_EQ(check_dbus_reply_input(read_input(GetParam().path)), "");
}

INSTANTIATE_TEST_SUITE_P(Stored, DbusReplyFuzzInput,
                         testing::ValuesIn(stored_inputs(ORVEL_SOURCE_DIR, "dbus_reply")),
                         param_name);

TEST(FuzzRegressionHarness, FindsTheSeedCorpus) {
  EXPECT_GE(stored_inputs(ORVEL_SOURCE_DIR, "hand_over").size(), 3u);
  EXPECT_GE(stored_inputs(ORVEL_SOURCE_DIR, "dbus_reply").size(), 3u);
}

// The reference decoder the check compares utf8_lossy with, on the cases that tell decoders
// apart: one U+FFFD per maximal subpart, not per byte and not per sequence.
TEST(FuzzRegressionHarness, ReferenceDecoderReplacesMaximalSubparts) {
  const std::string fffd = "\xEF\xBF\xBD";
  EXPECT_EQ(reference_utf8_lossy("a\xE2\x82"), "a" + fffd);
  EXPECT_EQ(reference_utf8_lossy("\xED\xA0\x80"), fffd + fffd + fffd);
  EXPECT_EQ(reference_utf8_lossy("\xF0\x9F\x98\x80!"), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(reference_utf8_lossy("\xF4\x90\x80\x80"), fffd + fffd + fffd + fffd);
  EXPECT_EQ(reference_utf8_lossy("\xE2\x82\x41"), fffd + "A");
}

}  // namespace
}  // namespace orvel::fuzz
