/*
 * Numbers the program's load requests and counts, by kind, those not yet begun.
 */
#include "platform/webview/top_level_loads.h"

namespace orvel {

unsigned TopLevelLoads::request(Kind kind) {
  ++(kind == Kind::Address ? awaiting_policy_ : awaiting_start_);
  return ++serial_;
}

void TopLevelLoads::policy_asked() {
  // A report without a counted request must not wrap the unsigned count, which would make later
  // failures look stale.
  if (awaiting_policy_ > 0) {
    --awaiting_policy_;
  }
}

void TopLevelLoads::started() {
  if (awaiting_start_ > 0) {
    --awaiting_start_;
  }
}

void TopLevelLoads::committed() {
  awaiting_policy_ = 0;
  awaiting_start_ = 0;
}

}  // namespace orvel
