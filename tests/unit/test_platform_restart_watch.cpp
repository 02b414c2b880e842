#include "platform/process/restart_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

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
  take_restart_health_channel();
  EXPECT_EQ(std::getenv(kRestartHealthVariable), nullptr);
  // Programs started from here on do not inherit it.
  EXPECT_EQ(::fcntl(fds[1], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  report_running();
  report_running();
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
  take_restart_health_channel();
  EXPECT_EQ(std::getenv(kRestartHealthVariable), nullptr);
  report_running();
  EXPECT_NE(::fcntl(fd, F_GETFD), -1);  // still open: nothing was written or closed
  ::close(fd);
}

}  // namespace
}  // namespace orvel
