#include "page/notification_ledger.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvel {
namespace {

// What came before a notification with the tag "chat" is posted, and what it replaces.
struct ReplaceCase {
  const char* name;
  const char* earlier_tag;
  std::uint32_t earlier_id;  // the server's answer for the earlier one; 0: not yet answered
  bool earlier_closed;       // the server reported the earlier one gone
  std::uint32_t replaces_id;
  std::optional<std::uint32_t> withdraw_when_earlier_answers;  // with id 11
};

class Replacement : public testing::TestWithParam<ReplaceCase> {};

TEST_P(Replacement, FollowsTheTagOfWhatIsStillShown) {
  const ReplaceCase& c = GetParam();
  NotificationLedger ledger;
  const auto earlier = ledger.add(c.earlier_tag, PageInstance{1, 1});
  if (c.earlier_id != 0) {
    EXPECT_EQ(ledger.posted(earlier.key, c.earlier_id), std::nullopt);
  }
  if (c.earlier_closed) {
    EXPECT_EQ(ledger.closed(c.earlier_id), (PageInstance{1, 1}));
  }
  const auto later = ledger.add("chat", PageInstance{1, 2});
  EXPECT_EQ(later.replaces_id, c.replaces_id);
  if (c.earlier_id == 0) {
    EXPECT_EQ(ledger.posted(earlier.key, 11), c.withdraw_when_earlier_answers);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tags, Replacement,
    testing::Values(ReplaceCase{"SameTagShown", "chat", 7, false, 7, std::nullopt},
                    ReplaceCase{"SameTagClosed", "chat", 7, true, 0, std::nullopt},
                    ReplaceCase{"OtherTag", "mail", 7, false, 0, std::nullopt},
                    ReplaceCase{"EarlierWithoutTag", "", 7, false, 0, std::nullopt},
                    ReplaceCase{"SameTagStillUnanswered", "chat", 0, false, 0, 11u},
                    ReplaceCase{"OtherTagStillUnanswered", "mail", 0, false, 0, std::nullopt}),
    [](const testing::TestParamInfo<ReplaceCase>& param) { return std::string(param.param.name); });

TEST(NotificationLedger, NoTagNeverReplaces) {
  NotificationLedger ledger;
  const auto first = ledger.add("", std::nullopt);
  ledger.posted(first.key, 3);
  EXPECT_EQ(ledger.add("", std::nullopt).replaces_id, 0u);
  EXPECT_EQ(ledger.size(), 2u);
}

TEST(NotificationLedger, ReplacementTakesOverTheEntry) {
  NotificationLedger ledger;
  ledger.posted(ledger.add("chat", PageInstance{1, 1}).key, 7);
  const auto later = ledger.add("chat", PageInstance{1, 2});
  EXPECT_EQ(ledger.size(), 1u);
  // The server keeps the id for the replacement; clicks and the end go to the newer instance.
  EXPECT_EQ(ledger.posted(later.key, 7), std::nullopt);
  EXPECT_EQ(ledger.clicked(7).instance, (PageInstance{1, 2}));
  EXPECT_EQ(ledger.closed(7), (PageInstance{1, 2}));
  EXPECT_EQ(ledger.size(), 0u);
}

TEST(NotificationLedger, CloseBeforeTheIdWithdrawsOnceItComes) {
  NotificationLedger ledger;
  const auto posting = ledger.add("", PageInstance{1, 1});
  EXPECT_EQ(ledger.close_requested(PageInstance{1, 1}), std::nullopt);
  EXPECT_EQ(ledger.posted(posting.key, 4), 4u);
  // The page hears of the end when the server reports it.
  EXPECT_EQ(ledger.closed(4), (PageInstance{1, 1}));
  EXPECT_EQ(ledger.close_requested(PageInstance{1, 1}), std::nullopt);
}

TEST(NotificationLedger, CloseNamesOnlyThatDocumentsInstance) {
  NotificationLedger ledger;
  ledger.posted(ledger.add("", PageInstance{1, 1}).key, 4);
  EXPECT_EQ(ledger.close_requested(PageInstance{2, 1}), std::nullopt);
  EXPECT_EQ(ledger.close_requested(PageInstance{1, 2}), std::nullopt);
  EXPECT_EQ(ledger.close_requested(PageInstance{1, 1}), 4u);
}

TEST(NotificationLedger, FailedPostIsForgotten) {
  NotificationLedger ledger;
  const auto posting = ledger.add("chat", PageInstance{1, 1});
  EXPECT_EQ(ledger.posted(posting.key, 0), std::nullopt);
  EXPECT_EQ(ledger.size(), 0u);
  EXPECT_EQ(ledger.add("chat", std::nullopt).replaces_id, 0u);
}

TEST(NotificationLedger, TokenServesOneClick) {
  NotificationLedger ledger;
  ledger.posted(ledger.add("", PageInstance{1, 1}).key, 2);
  ledger.note_activation_token(2, "t1");
  ledger.note_activation_token(5, "not ours");
  EXPECT_EQ(ledger.clicked(2).activation_token, "t1");
  EXPECT_EQ(ledger.clicked(2).activation_token, "");
  EXPECT_EQ(ledger.clicked(5).instance, std::nullopt);
  EXPECT_EQ(ledger.closed(5), std::nullopt);
}

TEST(NotificationLedger, GoneDocumentsLoseTheirInstancesButKeepTheirTags) {
  NotificationLedger ledger;
  ledger.posted(ledger.add("chat", PageInstance{1, 1}).key, 2);
  ledger.posted(ledger.add("", PageInstance{2, 1}).key, 3);
  ledger.forget_documents_except(2);
  EXPECT_EQ(ledger.clicked(2).instance, std::nullopt);
  EXPECT_EQ(ledger.clicked(3).instance, (PageInstance{2, 1}));
  EXPECT_EQ(ledger.add("chat", PageInstance{2, 2}).replaces_id, 2u);
}

TEST(NotificationLedger, StaysWithinItsLimit) {
  NotificationLedger ledger(3);
  for (std::uint32_t id = 1; id <= 5; ++id) {
    ledger.posted(ledger.add("", PageInstance{1, id}).key, id);
  }
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_EQ(ledger.closed(1), std::nullopt);
  EXPECT_EQ(ledger.closed(2), std::nullopt);
  EXPECT_EQ(ledger.closed(3), (PageInstance{1, 3}));
  // The answer for an entry forgotten while it waited changes nothing.
  NotificationLedger small(1);
  const auto forgotten = small.add("", std::nullopt);
  small.add("", std::nullopt);
  EXPECT_EQ(small.posted(forgotten.key, 9), std::nullopt);
  EXPECT_EQ(small.size(), 1u);
}

}  // namespace
}  // namespace orvel
