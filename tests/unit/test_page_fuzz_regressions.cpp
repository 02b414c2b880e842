// Feeds every stored input of the page-command fuzz target (seed corpus and past crashes)
// through the same property checks the fuzz target runs, built with the normal compiler.

#include <gtest/gtest.h>

#include <string>

#include "../../fuzz/checks/page_command_checks.h"
#include "../../fuzz/checks/stored_inputs.h"

namespace orvel::fuzz {
namespace {

std::string param_name(const testing::TestParamInfo<StoredInput>& info) { return info.param.name; }

class PageCommandFuzzInput : public testing::TestWithParam<StoredInput> {};

TEST_P(PageCommandFuzzInput, KeepsThePageCommandProperties) {
  EXPECT_EQ(check_page_command_payload(read_input(GetParam().path)), "");
}

INSTANTIATE_TEST_SUITE_P(Stored, PageCommandFuzzInput,
                         testing::ValuesIn(stored_inputs(ORVEL_SOURCE_DIR, "page_command")),
                         param_name);

// The checks themselves catch the faults they are there for.
TEST(PageCommandChecks, TellEscapedFromUnescaped) {
  EXPECT_EQ(check_escaped("&lt;b&gt; &amp; &#x7;"), "");
  EXPECT_NE(check_escaped("<b>"), "");
  EXPECT_NE(check_escaped("a & b"), "");
}

TEST(PageCommandChecks, HoldForTheInputsThatOnceEndedTheProgram) {
  const std::string deep = std::string(200000, '[') + std::string(200000, ']');
  EXPECT_EQ(check_page_command_payload(R"({"options":{"extra":{"x":)" + deep + "}}}"), "");
  EXPECT_EQ(check_page_command_payload(std::string(2 * 1024 * 1024, ' ')), "");
  EXPECT_EQ(check_page_command_payload(""), "") << "no payload is an empty argument object";
}

}  // namespace
}  // namespace orvel::fuzz
