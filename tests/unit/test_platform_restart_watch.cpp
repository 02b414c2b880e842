#include "platform/process/restart_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/launcher.h"

namespace orvel {
namespace {

using namespace std::chrono_literals;

WatchOutcome watch_script(const std::string& script, std::chrono::milliseconds limit = 60s) {
  return start_and_watch("/bin/sh", {"orvel", "-c", script}, limit);
}

TEST(RestartWatch, ANewProcessThatReportsIsRunning) {
  auto outcome = watch_script("printf 1 >&\"$ORVEL_RESTART_HEALTH_FD\"; sleep 1");
  EXPECT_TRUE(outcome.running) << outcome.why;
}

TEST(RestartWatch, ANewProcessThatEndsFirstHasFailed) {
  struct Case {
    std::string script;
    std::string why;
  };
  for (const Case& c : {Case{"exit 1", "it exited with status 1 before it was running"},
                        Case{"exit 0", "it exited with status 0 before it was running"},
                        Case{"kill -9 $$", "it was ended by signal 9 before it was running"},
                        // Closing the descriptor without a word is no report either.
                        Case{"eval \"exec $ORVEL_RESTART_HEALTH_FD>&-\"; sleep 0.2; exit 3",
                             "it exited with status 3 before it was running"}}) {
    auto outcome = watch_script(c.script);
    EXPECT_FALSE(outcome.running) << c.script;
    EXPECT_EQ(outcome.why, c.why) << c.script;
  }
}

TEST(RestartWatch, ANewProcessThatStaysSilentIsEndedAtTheLimit) {
  // It never reports, so the outcome does not depend on how long the limit is.
  auto outcome = watch_script("exec sleep 600", 300ms);
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.why, "it did not report running within 300 ms");
}

TEST(RestartWatch, AnExecutableThatCannotStartHasFailed) {
  auto outcome = start_and_watch("/nonexistent/orvel", {"orvel"}, 60s);
  EXPECT_FALSE(outcome.running);
  EXPECT_EQ(outcome.why, "it could not be started: /nonexistent/orvel: No such file or directory");
}

TEST(RestartWatch, TheNewProcessTakesTheChannelFromTheEnvironmentAndReportsOnce) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::setenv(kRestartHealthVariable, std::to_string(fds[1]).c_str(), 1);
  RestartHealthChannel channel = RestartHealthChannel::take_from_environment();
  EXPECT_FALSE(channel.empty());
  EXPECT_EQ(std::getenv(kRestartHealthVariable), nullptr);
  // Programs started from here on do not inherit it.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  // Moved on, as the launcher moves it into the program library.
  RestartHealthChannel moved = std::move(channel);
  moved.report_running();
  moved.report_running();
  channel.report_running();
  char buffer[4];
  EXPECT_EQ(::read(fds[0], buffer, sizeof buffer), 1);
  EXPECT_EQ(buffer[0], '1');
  EXPECT_EQ(::fcntl(fds[1], F_GETFD), -1);  // closed after the report
  ::close(fds[0]);
}

TEST(RestartWatch, ADescriptorThatIsNoPipeIsIgnored) {
  int fd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(fd, 3);
  ::setenv(kRestartHealthVariable, std::to_string(fd).c_str(), 1);
  RestartHealthChannel channel = RestartHealthChannel::take_from_environment();
  EXPECT_TRUE(channel.empty());
  EXPECT_EQ(std::getenv(kRestartHealthVariable), nullptr);
  channel.report_running();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // still open: nothing was written or closed
  ::close(fd);
}

// What /proc says descriptor `fd` of process `pid` is, or an empty text.
std::string link_of(pid_t pid, const std::string& fd) {
  std::error_code error;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, error)
      .string();
}

// Starts long-lived children on a thread of its own, the way Orvel starts a browser for a
// link, up to a number per round; stopped and its children ended on every path out.
class BrowserLikeSpawner {
 public:
  explicit BrowserLikeSpawner(int per_round) : thread_([this, per_round] { run(per_round); }) {}
  BrowserLikeSpawner(const BrowserLikeSpawner&) = delete;
  BrowserLikeSpawner& operator=(const BrowserLikeSpawner&) = delete;
  ~BrowserLikeSpawner() {
    stop();
    // Reaped by the threads that launch_detached started for them.
    for (pid_t child : children_) ::kill(child, SIGKILL);
  }

  void next_round() { ++round_; }
  int started() const { return started_; }
  // Stops spawning; the children are then fixed.
  const std::vector<pid_t>& stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return children_;
  }

 private:
  void run(int per_round) {
    int own_round = -1;
    int in_round = 0;
    while (!done_) {
      if (const int now = round_.load(); now != own_round) {
        own_round = now;
        in_round = 0;
      }
      if (in_round >= per_round) {
        std::this_thread::sleep_for(1ms);  // pacing only; the next round resumes it
        continue;
      }
      Result<pid_t> child = launch_detached("/bin/sleep", {"sleep", "600"}, nullptr);
      if (!child) {
        ADD_FAILURE() << child.error().message;
        return;
      }
      {
        std::lock_guard lock(mutex_);
        children_.push_back(*child);
      }
      ++in_round;
      ++started_;
    }
  }

  std::atomic<int> round_{0};
  std::atomic<bool> done_{false};
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::vector<pid_t> children_;
  std::thread thread_;
};

TEST(RestartWatch, ChildrenStartedMeanwhileDoNotHoldThePipe) {
  // While each new release below is started, another thread starts long-lived children.
  // Should one of them get the pipe, the end of the release would go unseen until the limit:
  // the outcome tells, not the time taken.
  constexpr int kRounds = 10;
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvel-watch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  BrowserLikeSpawner spawner(12);
  // The spawner runs before the first release starts.
  const auto ready_limit = std::chrono::steady_clock::now() + 60s;
  while (spawner.started() == 0 && std::chrono::steady_clock::now() < ready_limit) {
    std::this_thread::yield();
  }
  ASSERT_GT(spawner.started(), 0);

  std::vector<std::string> pipes;
  for (int i = 0; i < kRounds; ++i) {
    spawner.next_round();
    // The release notes the number the variable names and what is there, then fails.
    const std::filesystem::path report = dir / std::to_string(i);
    WatchOutcome outcome =
        watch_script("fd=$ORVEL_RESTART_HEALTH_FD; echo \"$fd $(readlink /proc/$$/fd/$fd)\" > '" +
                         report.string() + "'; exit 1",
                     30s);
    EXPECT_FALSE(outcome.running);
    ASSERT_EQ(outcome.why, "it exited with status 1 before it was running") << "round " << i;
    std::ifstream in(report);
    std::string number;
    std::string pipe;
    in >> number >> pipe;
    EXPECT_EQ(number, "3");
    ASSERT_TRUE(pipe.starts_with("pipe:[")) << pipe;
    pipes.push_back(pipe);
  }
  std::filesystem::remove_all(dir);

  const std::vector<pid_t>& children = spawner.stop();
  EXPECT_GE(children.size(), static_cast<std::size_t>(kRounds));
  for (pid_t child : children) {
    for (const auto& entry :
         std::filesystem::directory_iterator("/proc/" + std::to_string(child) + "/fd")) {
      const std::string link = link_of(child, entry.path().filename().string());
      for (const std::string& pipe : pipes) EXPECT_NE(link, pipe) << "child " << child;
    }
  }
}

}  // namespace
}  // namespace orvel
