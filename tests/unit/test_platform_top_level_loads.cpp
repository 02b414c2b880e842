#include "platform/webview/top_level_loads.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace orvel {
namespace {

// What the main thread sees, in order: the program asks for an address ('A') or a substitute
// page ('S'); the engine asks the navigation policy ('P'), starts a load ('T'), commits one
// ('C'); a failure is reported ('F', recording whether it is taken as stale).
struct Case {
  const char* name;
  std::string events;
  std::vector<bool> stale;  // one per 'F'
};

void PrintTo(const Case& row, std::ostream* out) { *out << row.name << " " << row.events; }

class StaleFailures : public testing::TestWithParam<Case> {};

TEST_P(StaleFailures, AFailureIsStaleOnlyWhileARequestHasNotBegun) {
  TopLevelLoads loads;
  std::vector<bool> seen;
  for (char event : GetParam().events) {
    switch (event) {
      case 'A':
        loads.request(TopLevelLoads::Kind::Address);
        break;
      case 'S':
        loads.request(TopLevelLoads::Kind::Substitute);
        break;
      case 'P':
        loads.policy_asked();
        break;
      case 'T':
        loads.started();
        break;
      case 'C':
        loads.committed();
        break;
      case 'F':
        seen.push_back(loads.failure_is_stale());
        break;
      default:
        FAIL() << "unknown event " << event;
    }
  }
  EXPECT_EQ(seen, GetParam().stale);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, StaleFailures,
    testing::Values(
        // A page that fails on its own, with nothing asked of the engine.
        Case{"NoRequest", "F", {false}}, Case{"RequestedAddressFails", "APTF", {false}},
        Case{"RequestedSubstituteFails", "STF", {false}},
        // The window is shown while a retry is under way: the retry's start and failure
        // arrive after the request that replaces it, whose own failure then counts.
        Case{"FailureCrossesANewAddress", "APATFPTF", {true, false}},
        // A start is no beginning for an address, whose policy is asked first.
        Case{"StartIsNotTheAddressesBeginning", "ATF", {true}},
        Case{"FailureCrossesASubstitute", "APTSFTF", {true, false}},
        // A refused address was asked about all the same.
        Case{"RefusedAddress", "APF", {false}},
        Case{"TwoAddressesBothBegin", "AAFPFPF", {true, true, false}},
        // A commit ends the wait, even for a request the engine never took up.
        Case{"CommitEndsTheWait", "AACF", {false}}),
    [](const testing::TestParamInfo<Case>& row) { return std::string(row.param.name); });

TEST(TopLevelLoads, ASubstituteAskedForBeforeANewRequestIsNoLongerTheLatest) {
  TopLevelLoads loads;
  EXPECT_TRUE(loads.is_latest(0));  // nothing asked yet
  loads.request(TopLevelLoads::Kind::Address);
  const unsigned asked_at = loads.latest();
  EXPECT_TRUE(loads.is_latest(asked_at));
  // What the engine reports changes no serial.
  loads.policy_asked();
  loads.started();
  loads.committed();
  EXPECT_TRUE(loads.is_latest(asked_at));
  const unsigned newer = loads.request(TopLevelLoads::Kind::Address);
  EXPECT_NE(newer, asked_at);
  EXPECT_FALSE(loads.is_latest(asked_at));
  EXPECT_TRUE(loads.is_latest(newer));
}

}  // namespace
}  // namespace orvel
