// The notification worker with a scripted server in place of the desktop's: the GUI tests run
// the same worker against a real notification server on a real session bus; here the server's
// answers (and its hanging) are in the test's hands, so the bounds can be shown exactly.

#include "platform/desktop/notification_poster.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

namespace orvel {
namespace {

using namespace std::chrono_literals;

class ScriptedServer final : public NotificationTransport {
 public:
  struct Received {
    std::string title;
    std::string body;
  };

  std::optional<std::vector<std::string>> capabilities() override {
    std::lock_guard lock(mutex_);
    ++questions_;
    if (answers_.empty()) return std::vector<std::string>{"body"};
    auto answer = answers_.front();
    answers_.pop_front();
    return answer;
  }

  void start_post(const Notification& n, const std::string& body,
                  std::function<void()> done) override {
    std::lock_guard lock(mutex_);
    received_.push_back({n.title, body});
    (hanging_ ? unanswered_ : answered_).push_back(std::move(done));
    changed_.notify_all();
  }

  void wait() override {
    std::deque<std::function<void()>> ready;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return woken_ || !answered_.empty(); });
      woken_ = false;
      ready.swap(answered_);
    }
    for (auto& done : ready) done();
  }

  void wake() override {
    std::lock_guard lock(mutex_);
    woken_ = true;
    changed_.notify_all();
  }

  void script_capabilities(std::deque<std::optional<std::vector<std::string>>> answers) {
    std::lock_guard lock(mutex_);
    answers_ = std::move(answers);
  }
  void hang() {
    std::lock_guard lock(mutex_);
    hanging_ = true;
  }
  void answer_all() {
    std::lock_guard lock(mutex_);
    hanging_ = false;
    for (auto& done : unanswered_) answered_.push_back(std::move(done));
    unanswered_.clear();
    changed_.notify_all();
  }
  // Waits (generously) until the server has received `count` notifications.
  bool wait_received(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return received_.size() >= count; });
  }
  bool wait_last(const std::string& title) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s,
                             [&] { return !received_.empty() && received_.back().title == title; });
  }
  std::vector<Received> received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int questions() {
    std::lock_guard lock(mutex_);
    return questions_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::deque<std::function<void()>> answered_;
  std::deque<std::function<void()>> unanswered_;
  std::deque<std::optional<std::vector<std::string>>> answers_;
  bool hanging_ = false;
  bool woken_ = false;
  int questions_ = 0;
};

struct Rig {
  ScriptedServer* server;
  std::vector<std::string> warnings;
  std::mutex warnings_mutex;
  std::unique_ptr<NotificationPoster> poster;

  Rig(std::size_t queue_limit, std::size_t in_flight_limit) {
    auto transport = std::make_unique<ScriptedServer>();
    server = transport.get();
    poster = std::make_unique<NotificationPoster>(std::move(transport), queue_limit,
                                                  in_flight_limit, [this](const std::string& line) {
                                                    std::lock_guard lock(warnings_mutex);
                                                    warnings.push_back(line);
                                                  });
  }
  void post(const std::string& title, const std::string& body = "") {
    Notification n;
    n.title = title;
    n.body = body;
    poster->post(std::move(n));
  }
  std::size_t warning_count() {
    std::lock_guard lock(warnings_mutex);
    return warnings.size();
  }
};

std::size_t thread_count() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    (void)entry;
    ++count;
  }
  return count;
}

std::vector<std::string> titles(const std::vector<ScriptedServer::Received>& received) {
  std::vector<std::string> out;
  for (const auto& r : received) out.push_back(r.title);
  return out;
}

TEST(NotificationPoster, OneWorkerPostsEverythingInOrder) {
  Rig rig(NotificationPoster::QUEUE_LIMIT, NotificationPoster::IN_FLIGHT_LIMIT);
  const std::size_t before = thread_count();
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) {
    expected.push_back("n" + std::to_string(i));
    rig.post(expected.back());
    // Slow enough for the worker: nothing overflows, so everything must arrive.
    if (i % 32 == 31) {
      ASSERT_TRUE(rig.server->wait_received(static_cast<std::size_t>(i) + 1));
    }
  }
  ASSERT_TRUE(rig.server->wait_received(500));
  EXPECT_EQ(titles(rig.server->received()), expected);
  EXPECT_LE(thread_count(), before + 1) << "one worker, never a thread per notification";
  EXPECT_EQ(rig.warning_count(), 0u);
}

// A server that does not answer holds up only the worker: the posts awaiting an answer and the
// queue stay within their bounds, the oldest queued are dropped with one line, and once the
// server answers, what the bounds kept arrives in order.
TEST(NotificationPoster, AHangingServerBoundsTheWork) {
  constexpr std::size_t kQueue = 8;
  constexpr std::size_t kInFlight = 4;
  Rig rig(kQueue, kInFlight);
  rig.server->hang();
  std::vector<std::string> expected;
  for (std::size_t i = 0; i < kInFlight; ++i) {
    expected.push_back("n" + std::to_string(i));
    rig.post(expected.back());
    ASSERT_TRUE(rig.server->wait_received(i + 1));
  }
  const std::size_t flood = 200;
  for (std::size_t i = kInFlight; i < kInFlight + flood; ++i) rig.post("n" + std::to_string(i));
  // Nothing more reaches the hanging server (a fixed pause: a check that nothing happened).
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rig.server->received().size(), kInFlight);
  ASSERT_EQ(rig.warning_count(), 1u);
  EXPECT_EQ(rig.warnings[0],
            "orvel: notifications arrive faster than the desktop takes them; dropping the "
            "oldest beyond 8 waiting");

  rig.server->answer_all();
  for (std::size_t i = kInFlight + flood - kQueue; i < kInFlight + flood; ++i) {
    expected.push_back("n" + std::to_string(i));
  }
  ASSERT_TRUE(rig.server->wait_received(expected.size()));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(titles(rig.server->received()), expected);
  EXPECT_EQ(rig.warning_count(), 1u);

  // Once the queue has drained, a new overflow is said again, once.
  rig.server->hang();
  for (int i = 0; i < 50; ++i) rig.post("again" + std::to_string(i));
  ASSERT_TRUE(rig.server->wait_received(expected.size() + kInFlight));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(rig.warning_count(), 2u);
  rig.server->answer_all();
  EXPECT_TRUE(rig.server->wait_last("again49"));
}

// Whoever posted a notification the full queue drops learns that it was never posted, so
// that nothing waits for its id.
TEST(NotificationPoster, ADroppedNotificationIsToldItWasNotPosted) {
  constexpr std::size_t kQueue = 4;
  constexpr std::size_t kInFlight = 1;
  Rig rig(kQueue, kInFlight);
  rig.server->hang();
  std::mutex mutex;
  std::vector<std::pair<std::string, std::uint32_t>> told;
  auto post = [&](const std::string& title) {
    Notification n;
    n.title = title;
    n.posted = [&mutex, &told, title](std::uint32_t id) {
      std::lock_guard lock(mutex);
      told.emplace_back(title, id);
    };
    rig.poster->post(std::move(n));
  };
  post("first");
  ASSERT_TRUE(rig.server->wait_received(1));
  for (int i = 0; i < 7; ++i) post("q" + std::to_string(i));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(told, (std::vector<std::pair<std::string, std::uint32_t>>{
                        {"q0", 0}, {"q1", 0}, {"q2", 0}}));
  }
  rig.server->answer_all();
  EXPECT_TRUE(rig.server->wait_last("q6"));
}

TEST(NotificationPoster, CapabilitiesAreAskedUntilAnswered) {
  struct Case {
    std::deque<std::optional<std::vector<std::string>>> answers;
    int questions;                    // asked in all, over four notifications
    std::vector<std::string> bodies;  // as each arrived
  };
  const std::string raw = "<b>a & b</b>";
  const std::string escaped = "&lt;b&gt;a &amp; b&lt;/b&gt;";
  for (const Case& c : std::vector<Case>{
           // No server at first, then one that reads markup: escaped from then on.
           {{std::nullopt, std::vector<std::string>{"body", "body-markup"}},
            2,
            {escaped, escaped, escaped, escaped}},
           // No server at first, then one without markup: plain text from then on.
           {{std::nullopt, std::nullopt, std::vector<std::string>{"body"}},
            3,
            {escaped, escaped, raw, raw}},
           // Answered at once: asked once only.
           {{std::vector<std::string>{"body"}}, 1, {raw, raw, raw, raw}},
       }) {
    Rig rig(NotificationPoster::QUEUE_LIMIT, NotificationPoster::IN_FLIGHT_LIMIT);
    rig.server->script_capabilities(c.answers);
    for (std::size_t i = 0; i < 4; ++i) {
      rig.post("t", raw);
      ASSERT_TRUE(rig.server->wait_received(i + 1));
    }
    std::vector<std::string> bodies;
    for (const auto& r : rig.server->received()) bodies.push_back(r.body);
    EXPECT_EQ(bodies, c.bodies);
    EXPECT_EQ(rig.server->questions(), c.questions);
  }
}

TEST(EscapeMarkup, WritesMarkupAndControlCharactersAsEntities) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  for (const Case& c : std::vector<Case>{
           {"", ""},
           {"plain text", "plain text"},
           {R"(<a href="x">'&'</a>)", "&lt;a href=&quot;x&quot;&gt;&apos;&amp;&apos;&lt;/a&gt;"},
           {"tab\tline\nreturn\r", "tab\tline\nreturn\r"},
           {std::string("nul\0bell\x07", 9) + "\x7f", "nul&#x0;bell&#x7;&#x7f;"},
           {"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", "&#x80;\xc2\x85&#x9f;\xc2\xa0"},
           {"caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"},
       }) {
    EXPECT_EQ(escape_markup(c.text), c.escaped) << c.text;
  }
}

}  // namespace
}  // namespace orvel
