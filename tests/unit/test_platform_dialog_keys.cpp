/*
 * Checks by table that an activating key has no effect until the dialog has been shown for a full
 * second, while the other kinds of key act at once.
 */
#include "platform/toolkit/dialog_keys.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

using std::chrono::milliseconds;

TEST(DialogKeys, ActivatingKeysWaitForTheFirstSecond) {
  struct Case {
    DialogKey key;
    milliseconds shown_for;
    bool acts;
  };
  // The limit is inclusive: at 999 ms activation is still refused, at 1000 ms it acts.
  for (const Case& c : {Case{DialogKey::kActivate, milliseconds(0), false},
                        Case{DialogKey::kActivate, milliseconds(999), false},
                        Case{DialogKey::kActivate, milliseconds(1000), true},
                        Case{DialogKey::kActivate, milliseconds(60000), true},
                        Case{DialogKey::kCancel, milliseconds(0), true},
                        Case{DialogKey::kCancel, milliseconds(5000), true},
                        Case{DialogKey::kOther, milliseconds(0), true}}) {
    EXPECT_EQ(dialog_key_acts(c.key, c.shown_for), c.acts)
        << static_cast<int>(c.key) << " after " << c.shown_for.count() << " ms";
  }
}

}  // namespace
}  // namespace orvel
