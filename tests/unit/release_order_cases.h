#pragma once

// Releases announced to a running 0.1.2, shared by the version order test and the update
// decision test; each reads its own expectation. Semantic order, not text order, decides.

namespace orvel::test {

inline constexpr const char* kRunningRelease = "0.1.2";

struct ReleaseOrderCase {
  const char* announced;
  bool newer_than_running;       // the version order
  bool offered;                  // the update decision
  bool offered_with_downgrades;  // the update decision when downgrades are allowed
};

inline constexpr ReleaseOrderCase kReleaseOrderCases[] = {
    {"0.1.10", true, true, true},       {"0.1.3-beta.1", true, true, true},
    {"0.1.2", false, false, false},     {"0.1.1", false, false, true},
    {"0.1.2-rc.1", false, false, true}, {"0.1.2+7", true, true, true},
    {"1.0.0", true, true, true},        {"0.0.9", false, false, true},
    {"v0.2.0", true, true, true},       {"vv0.2.0", true, true, true},
};

}  // namespace orvel::test
