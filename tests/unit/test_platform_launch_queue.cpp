// Hand-overs to the browser with real processes: a shell script stands in for xdg-open and
// waits until the test lets it end, so the number running at once can be read off.

#include "platform/process/launch_queue.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace orvel {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("orvel-launch-queue-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
  }
  ~Scratch() { fs::remove_all(dir); }
  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(dir / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }
};

bool wait_for(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

TEST(LaunchQueue, RunsAtMostTheLimitAndTheRestInTurn) {
  Scratch scratch;
  // Each program runs until its own release file appears, so the test decides which slot
  // frees up when; all of them end when the scratch folder goes, should the test fail first.
  const std::string script = "echo \"$1\" >> '" + (scratch.dir / "started").string() +
                             "'; "
                             "while [ ! -e '" +
                             (scratch.dir / "release-").string() + "'\"$1\" ] && [ -d '" +
                             scratch.dir.string() + "' ]; do sleep 0.02; done";
  // The order of starting is read where the queue starts each program; the scripts' own
  // lines may interleave as the scheduler likes.
  std::mutex order_mutex;
  std::vector<std::string> order;
  LaunchQueue queue(4, [&](const std::string& program, const std::vector<std::string>& arguments,
                           ChildExitHandler on_exit) {
    {
      std::lock_guard lock(order_mutex);
      order.push_back(arguments.back());
    }
    return launch_detached(program, arguments, std::move(on_exit));
  });
  auto started = [&] {
    std::lock_guard lock(order_mutex);
    return order;
  };
  for (int i = 0; i < 10; ++i) {
    queue.submit("/bin/sh", {"sh", "-c", script, "sh", "url" + std::to_string(i)});
  }
  ASSERT_TRUE(wait_for([&] { return scratch.lines("started").size() == 4; }));
  // A fixed pause only to show that nothing else starts while four run.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(scratch.lines("started").size(), 4u);
  EXPECT_EQ(queue.running(), 4u);
  EXPECT_EQ(queue.waiting(), 6u);
  EXPECT_EQ(started(), (std::vector<std::string>{"url0", "url1", "url2", "url3"}));

  // One program ends at a time, and the oldest waiting one takes its slot each time.
  for (int i = 0; i < 10; ++i) {
    std::ofstream(scratch.dir / ("release-url" + std::to_string(i))).put('\n');
    const std::size_t expected = std::min<std::size_t>(static_cast<std::size_t>(i) + 5, 10);
    ASSERT_TRUE(wait_for([&] { return started().size() == expected; })) << "after url" << i;
  }
  ASSERT_TRUE(wait_for([&] { return queue.running() == 0; }));
  ASSERT_EQ(scratch.lines("started").size(), 10u) << "none is dropped";
  EXPECT_EQ(started(), (std::vector<std::string>{"url0", "url1", "url2", "url3", "url4", "url5",
                                                 "url6", "url7", "url8", "url9"}));
  EXPECT_EQ(queue.waiting(), 0u);
}

TEST(LaunchQueue, AProgramThatCannotStartMakesRoom) {
  Scratch scratch;
  LaunchQueue queue(1);
  const fs::path log = scratch.dir / "ran";
  queue.submit("/nonexistent/xdg-open", {"xdg-open", "a"});
  queue.submit("/nonexistent/xdg-open", {"xdg-open", "b"});
  queue.submit("/bin/sh", {"sh", "-c", "echo ran >> '" + log.string() + "'"});
  ASSERT_TRUE(wait_for([&] { return scratch.lines("ran").size() == 1 && queue.running() == 0; }));
  EXPECT_EQ(queue.waiting(), 0u);
}

// The starter may fail by throwing (no thread to be had): the submitter never sees it.
TEST(LaunchQueue, AStarterThatThrowsIsContained) {
  int attempts = 0;
  LaunchQueue queue(
      2,
      [&attempts](const std::string&, const std::vector<std::string>&,
                  ChildExitHandler) -> Result<pid_t> {
        ++attempts;
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      });
  for (int i = 0; i < 5; ++i) queue.submit("/bin/true", {"true"});
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(queue.running(), 0u);
  EXPECT_EQ(queue.waiting(), 0u);
}

}  // namespace
}  // namespace orvel
