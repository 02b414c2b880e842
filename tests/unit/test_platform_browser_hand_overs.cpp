// The bounds of the hand-overs to the browser, with real processes: a shell script stands in
// for xdg-open, records the address it got and waits until the test lets it end, so what
// runs, what waits and what was dropped can be read off. The clock is the test's own.

#include "platform/process/browser_hand_overs.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Outcome = LaunchQueue::Outcome;

constexpr const char* kDropLine =
    "orvel: dropping outside addresses opened without any user action (more than 10 in 60 s, or "
    "16 waiting for the browser)";

bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

// The stand-in handler, the test's clock and the lines told, around one BrowserHandOvers.
class Bench {
 public:
  explicit Bench(BrowserHandOvers::Limits limits) {
    dir_ = fs::temp_directory_path() /
           ("orvel-hand-overs-" + std::to_string(getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = (dir_ / "xdg-open").string();
    std::ofstream(program_) << "#!/bin/sh\necho \"$1\" >> '" << (dir_ / "started").string()
                            << "'\nwhile [ ! -e '" << (dir_ / "release").string()
                            << "' ]; do sleep 0.02; done\n";
    ::chmod(program_.c_str(), 0755);
    // The order of starting is read where each program is started; the scripts' own lines
    // may interleave as the scheduler likes.
    auto start = [this](const std::string& program, const std::vector<std::string>& arguments,
                        ChildExitHandler on_exit) {
      {
        std::lock_guard lock(mutex_);
        order_.push_back(arguments.back());
      }
      return launch_detached(program, arguments, std::move(on_exit));
    };
    hand_overs_ = std::make_unique<BrowserHandOvers>(
        limits, start, [this] { return now_; },
        [this](const std::string& line) { lines_.push_back(line); });
  }
  ~Bench() {
    release();
    // Nothing may still run out of the folder when it goes.
    wait_for([this] { return hand_overs_->running() == 0; });
    fs::remove_all(dir_);
  }

  Outcome hand_over(const std::string& url, bool user_action) {
    return hand_overs_->hand_over(program_, url, user_action);
  }
  void advance(std::chrono::seconds by) { now_ += by; }
  void release() { std::ofstream(dir_ / "release").put('\n'); }
  const std::vector<std::string>& lines() const { return lines_; }
  BrowserHandOvers& hand_overs() { return *hand_overs_; }

  // Lets every handler end and returns the addresses started, in the order they were started,
  // once all have run. With one handler at a time that is the order of the waiting list.
  std::vector<std::string> drain() {
    release();
    EXPECT_TRUE(wait_for([this] { return hand_overs_->running() == 0; }));
    EXPECT_EQ(hand_overs_->waiting(), 0u);
    std::lock_guard lock(mutex_);
    // Each was a real handler that got its address.
    std::ifstream in(dir_ / "started");
    std::vector<std::string> ran;
    for (std::string line; std::getline(in, line);) ran.push_back(line);
    std::vector<std::string> sorted_order = order_;
    std::sort(ran.begin(), ran.end());
    std::sort(sorted_order.begin(), sorted_order.end());
    EXPECT_EQ(ran, sorted_order);
    return order_;
  }

 private:
  static inline int count_ = 0;
  fs::path dir_;
  std::string program_;
  std::chrono::steady_clock::time_point now_{};
  std::vector<std::string> lines_;
  std::mutex mutex_;
  std::vector<std::string> order_;
  std::unique_ptr<BrowserHandOvers> hand_overs_;
};

std::string address(int n) { return "https://example.org/" + std::to_string(n); }

// One step: at `at` seconds, `url` is handed over, with or without user action; what became
// of it, and how many lines have been told by then.
struct Step {
  int at;
  std::string url;
  bool user_action;
  Outcome outcome;
  std::size_t lines;
};

void run_steps(Bench& bench, const std::vector<Step>& steps) {
  int clock = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(testing::Message() << "at " << step.at << " s: " << step.url
                                    << (step.user_action ? " by the user" : " by the page"));
    bench.advance(std::chrono::seconds(step.at - clock));
    clock = step.at;
    EXPECT_EQ(bench.hand_over(step.url, step.user_action), step.outcome);
    EXPECT_EQ(bench.lines().size(), step.lines);
  }
}

// The flood of the field: a page opens 1,000 outside addresses at once, without any input.
TEST(BrowserHandOvers, AFloodWithoutUserActionGetsTenThroughAndOneLine) {
  Bench bench(BrowserHandOvers::Limits{});
  std::vector<Outcome> outcomes;
  for (int i = 0; i < 1000; ++i) outcomes.push_back(bench.hand_over(address(i), false));
  for (int i = 0; i < 1000; ++i) {
    const Outcome expected = i < 4 ? Outcome::Started : i < 10 ? Outcome::Queued : Outcome::Dropped;
    EXPECT_EQ(outcomes[i], expected) << i;
  }
  EXPECT_EQ(bench.hand_overs().running(), 4u);
  EXPECT_EQ(bench.hand_overs().waiting(), 6u);
  EXPECT_EQ(bench.lines(), std::vector<std::string>{kDropLine});
  // The user's own click in the middle of it is never dropped.
  EXPECT_EQ(bench.hand_over("https://example.org/clicked", true), Outcome::Queued);
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(address(i));
  expected.push_back("https://example.org/clicked");
  // Four slots that come free at once are filled in any order: which ones ran is the point.
  std::vector<std::string> ran = bench.drain();
  std::sort(ran.begin(), ran.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ran, expected);
  EXPECT_EQ(bench.lines().size(), 1u);
}

TEST(BrowserHandOvers, TenAMinuteWithoutUserActionAndOneLinePerRunOfDrops) {
  // Room for every handler to run at once: only the limit of the minute holds any back.
  Bench bench(BrowserHandOvers::Limits{.running = 30});
  std::vector<Step> steps;
  for (int i = 0; i < 10; ++i) steps.push_back({0, address(i), false, Outcome::Started, 0});
  const std::vector<Step> rest = {
      {0, address(10), false, Outcome::Dropped, 1},
      {1, address(11), false, Outcome::Dropped, 1},
      // The user's hand-overs are neither limited nor counted.
      {2, address(12), true, Outcome::Started, 1},
      {3, address(13), true, Outcome::Started, 1},
      {59, address(14), false, Outcome::Dropped, 1},
      // A minute after the first ten there is room again, which ends the run of drops.
      {60, address(15), false, Outcome::Started, 1},
      {60, address(16), false, Outcome::Started, 1},
      {61, address(17), false, Outcome::Started, 1},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  run_steps(bench, steps);
  // The minute slides: ten went through at 0 s, three since; seven more fit before 120 s.
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(bench.hand_over(address(100 + i), false), Outcome::Started) << i;
  }
  // The next drop begins a new run, told once more.
  EXPECT_EQ(bench.hand_over(address(200), false), Outcome::Dropped);
  EXPECT_EQ(bench.hand_over(address(201), false), Outcome::Dropped);
  EXPECT_EQ(bench.lines(), (std::vector<std::string>{kDropLine, kDropLine}));
  EXPECT_EQ(bench.drain().size(), 10u + 2u + 3u + 7u);
}

TEST(BrowserHandOvers, TheWaitingListIsBoundedAndTheUsersHandOversTakePrecedence) {
  Bench bench(BrowserHandOvers::Limits{.running = 1, .waiting = 3, .unasked = 100});
  run_steps(bench, {
                       {0, "a", false, Outcome::Started, 0},
                       {0, "b", false, Outcome::Queued, 0},
                       {0, "c", false, Outcome::Queued, 0},
                       {0, "d", false, Outcome::Queued, 0},
                       // The list is full: the page's next address is dropped, and told.
                       {0, "e", false, Outcome::Dropped, 1},
                       // An address already waiting is not queued again, nor dropped.
                       {0, "c", false, Outcome::AlreadyWaiting, 1},
                       // One the user asked for takes the place of the oldest of the page's.
                       {0, "u1", true, Outcome::QueuedInstead, 1},
                       // The user asks for one the page's already waits for: it stays, as the
                       // user's now.
                       {0, "d", true, Outcome::AlreadyWaiting, 1},
                       {0, "u2", true, Outcome::QueuedInstead, 1},
                       // Only the user's wait: the next goes beyond the bound.
                       {0, "u3", true, Outcome::Queued, 1},
                       {0, "f", false, Outcome::Dropped, 1},
                   });
  EXPECT_EQ(bench.hand_overs().waiting(), 4u);
  EXPECT_EQ(bench.drain(), (std::vector<std::string>{"a", "d", "u1", "u2", "u3"}));
}

TEST(BrowserHandOvers, AnAddressWaitingIsNotCountedAgain) {
  Bench bench(BrowserHandOvers::Limits{.running = 1, .waiting = 16, .unasked = 3});
  run_steps(bench, {
                       {0, "a", false, Outcome::Started, 0},
                       {0, "b", false, Outcome::Queued, 0},
                       {0, "b", false, Outcome::AlreadyWaiting, 0},
                       {0, "b", false, Outcome::AlreadyWaiting, 0},
                       // A running address is not waiting: asking again waits anew.
                       {0, "a", false, Outcome::Queued, 0},
                       {0, "c", false, Outcome::Dropped, 1},
                       {0, "b", false, Outcome::AlreadyWaiting, 1},
                   });
  EXPECT_EQ(bench.drain(), (std::vector<std::string>{"a", "b", "a"}));
}

}  // namespace
}  // namespace orvel
