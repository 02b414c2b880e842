#include "platform/desktop/notification_ids.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace orvel {
namespace {

// What a restarted notification server does: it counts from 1 again, under a new unique name.
TEST(NotificationIds, ASuccessorsIdsAreNotTheProgramsOwn) {
  NotificationIds ids;
  const std::uint32_t a = ids.answered(":1.5", 1);
  const std::uint32_t b = ids.answered(":1.5", 2);
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_NE(a, b);

  // A report about id 1 counts only from the server that gave it.
  EXPECT_EQ(ids.number_of(":1.5", 1), a);
  EXPECT_EQ(ids.number_of(":1.9", 1), std::nullopt);  // another client sends the same id
  EXPECT_EQ(ids.number_of(":1.5", 3), std::nullopt);  // another program's notification

  EXPECT_EQ(ids.server_gone(":1.5"), (std::vector<std::uint32_t>{a, b}));
  EXPECT_EQ(ids.size(), 0u);
  EXPECT_EQ(ids.find(a), std::nullopt);
  EXPECT_EQ(ids.number_of(":1.5", 1), std::nullopt);

  // The successor's id 1 is a new notification with a number never given before.
  const std::uint32_t c = ids.answered(":1.7", 1);
  ASSERT_NE(c, 0u);
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(ids.find(c), (NotificationIds::ServerId{":1.7", 1}));
}

TEST(NotificationIds, AnswersThatCannotBeTheProgramsOwn) {
  struct Case {
    const char* what;
    std::string server;
    std::uint32_t id;
  };
  NotificationIds ids;
  ids.answered(":1.5", 4);
  ids.server_gone(":1.5");
  for (const Case& c : {Case{"no id: not posted", ":1.6", 0}, Case{"no server", "", 3},
                        Case{"a late answer of a server that has gone", ":1.5", 5}}) {
    EXPECT_EQ(ids.answered(c.server, c.id), 0u) << c.what;
  }
  EXPECT_EQ(ids.size(), 0u);
}

TEST(NotificationIds, AReplacementInPlaceKeepsItsNumber) {
  NotificationIds ids;
  const std::uint32_t first = ids.answered(":1.5", 7);
  EXPECT_EQ(ids.answered(":1.5", 7), first);
  EXPECT_EQ(ids.size(), 1u);
}

TEST(NotificationIds, ForgettingAndTheLimit) {
  NotificationIds ids(3);
  const std::uint32_t one = ids.answered(":1.5", 1);
  const std::uint32_t two = ids.answered(":1.5", 2);
  ids.forget(one);
  EXPECT_EQ(ids.find(one), std::nullopt);
  EXPECT_EQ(ids.find(two), (NotificationIds::ServerId{":1.5", 2}));
  ids.answered(":1.5", 3);
  ids.answered(":1.5", 4);
  ids.answered(":1.5", 5);  // past the limit: the oldest goes
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids.find(two), std::nullopt);
  EXPECT_EQ(ids.server_gone(""), std::vector<std::uint32_t>{});
  EXPECT_EQ(ids.size(), 3u);
}

TEST(NotificationIds, ServersGoneAreRememberedWithinTheirLimit) {
  NotificationIds ids;
  for (std::size_t i = 0; i <= NotificationIds::GONE_LIMIT; ++i) {
    ids.server_gone(":2." + std::to_string(i));
  }
  // The oldest gone server has been forgotten; the newest ones still refuse late answers.
  EXPECT_NE(ids.answered(":2.0", 1), 0u);
  EXPECT_EQ(ids.answered(":2." + std::to_string(NotificationIds::GONE_LIMIT), 1), 0u);
}

}  // namespace
}  // namespace orvel
