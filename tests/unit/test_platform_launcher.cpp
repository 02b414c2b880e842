// Starts real child processes: a small shell script that records its arguments and standard
// streams, then waits for the test to release it, so "the caller did not wait" is shown by the
// child still running, never by a clock.

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process/launcher.h"
#include "platform/process/own_environment.h"

namespace orvel {
namespace {

namespace fs = std::filesystem;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/orvel-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    script_ = dir_ / "recorder";
    std::ofstream out(script_);
    out << "#!/bin/sh\n"
        << "out='" << dir_.string() << "'\n"
        << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$out/args.tmp\"\n"
        << "fds=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)\n"
        << "printf '%s\\n' \"$fds\" > \"$out/fds.tmp\"\n"
        << "mv \"$out/fds.tmp\" \"$out/fds\"\n"
        << "mv \"$out/args.tmp\" \"$out/args\"\n"
        << "n=0\n"
        << "while [ ! -e \"$out/release\" ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\n"
        << "exit 7\n";
    out.close();
    fs::permissions(script_, fs::perms::owner_all);
  }
  void TearDown() override {
    release();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void release() const { std::ofstream(dir_ / "release") << "go\n"; }

  // Waits (bounded) for a file the child writes.
  bool wait_for_file(const std::string& name) const {
    for (int i = 0; i < 400; ++i) {
      if (fs::exists(dir_ / name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
  }

  std::vector<std::string> lines(const std::string& name) const {
    std::ifstream in(dir_ / name);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  fs::path dir_;
  fs::path script_;
};

TEST_F(LauncherTest, DetachedLaunchReturnsWhileTheChildRunsAndReapsItAfterwards) {
  const std::vector<std::string> argv = {"xdg-open", "https://example.com/a b?x=$(touch pwned);*"};
  std::promise<int> exited;
  auto exit_status = exited.get_future();
  auto pid =
      launch_detached(script_.string(), argv, [&exited](int status) { exited.set_value(status); });
  ASSERT_TRUE(pid) << pid.error().message;

  // The child cannot end before release(): the call came back without waiting for it.
  ASSERT_TRUE(wait_for_file("args"));
  EXPECT_EQ(kill(*pid, 0), 0) << "the child should still be running";
  EXPECT_EQ(exit_status.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  // The argument arrives as one word, untouched by any shell.
  EXPECT_EQ(lines("args"), std::vector<std::string>{argv[1]});
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  ASSERT_TRUE(wait_for_file("fds"));
  EXPECT_EQ(lines("fds"), (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));

  release();
  ASSERT_EQ(exit_status.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const int status = exit_status.get();
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  // Reaped: no zombie is left under this process.
  errno = 0;
  EXPECT_EQ(waitpid(*pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(kill(*pid, 0), -1);
}

void ignore_signal(int) {}

TEST_F(LauncherTest, WaitingLaunchResumesAfterASignalAndReportsTheExitStatus) {
  // A handler without SA_RESTART makes waitpid return EINTR when the signal arrives.
  struct sigaction action {};
  action.sa_handler = ignore_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t waiter = pthread_self();
  std::thread interrupter([&] {
    if (wait_for_file("args")) {
      pthread_kill(waiter, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      pthread_kill(waiter, SIGUSR1);
    }
    release();
  });
  auto status = launch_and_wait(script_.string(), {"open", "--", "https://example.com/"});
  interrupter.join();
  sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 7);
  EXPECT_EQ(lines("args"), (std::vector<std::string>{"--", "https://example.com/"}));
}

// Orvel's own drawing choices stay with Orvel: the browser it starts gets the user's
// environment, including the user's own setting of a variable Orvel would otherwise set.
TEST_F(LauncherTest, ChildrenGetTheUsersEnvironmentNotOrvelsOwnChoices) {
  setenv("ORVEL_TEST_USER_CHOICE", "mine", 1);
  EXPECT_FALSE(set_own_variable("ORVEL_TEST_USER_CHOICE", "orvel"));
  EXPECT_TRUE(set_own_variable("ORVEL_TEST_OWN_CHOICE", "orvel"));
  EXPECT_STREQ(std::getenv("ORVEL_TEST_USER_CHOICE"), "mine");
  EXPECT_STREQ(std::getenv("ORVEL_TEST_OWN_CHOICE"), "orvel");

  const fs::path probe = dir_ / "probe";
  std::ofstream(probe) << "#!/bin/sh\n"
                       << "printf '%s\\n' \"own=${ORVEL_TEST_OWN_CHOICE-unset}\" "
                       << "\"user=${ORVEL_TEST_USER_CHOICE-unset}\" > '" << (dir_ / "env").string()
                       << "'\n";
  fs::permissions(probe, fs::perms::owner_all);
  auto status = launch_and_wait(probe.string(), {"probe"});
  ASSERT_TRUE(status) << status.error().message;
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(lines("env"), (std::vector<std::string>{"own=unset", "user=mine"}));

  std::vector<std::string> inherited = inherited_environment();
  EXPECT_EQ(std::count(inherited.begin(), inherited.end(), "ORVEL_TEST_USER_CHOICE=mine"), 1);
  for (const std::string& entry : inherited) {
    EXPECT_FALSE(entry.starts_with("ORVEL_TEST_OWN_CHOICE=")) << entry;
  }
  unsetenv("ORVEL_TEST_USER_CHOICE");
  unsetenv("ORVEL_TEST_OWN_CHOICE");
}

TEST_F(LauncherTest, AProgramThatCannotStartIsAnError) {
  EXPECT_FALSE(launch_detached((dir_ / "missing").string(), {"missing", "x"}));
  EXPECT_FALSE(launch_and_wait((dir_ / "missing").string(), {"missing", "x"}));
  EXPECT_FALSE(launch_and_wait(script_.string(), {}));
}

TEST_F(LauncherTest, FindExecutablePrefersTheGivenPathThenSearchesPath) {
  const char* saved = std::getenv("PATH");
  const std::string saved_path = saved ? saved : "";
  setenv("PATH", ("/nonexistent::" + dir_.string()).c_str(), 1);

  EXPECT_EQ(find_executable(script_.string(), "other"), script_.string());
  EXPECT_EQ(find_executable((dir_ / "missing").string(), "recorder"), script_.string());
  EXPECT_EQ(find_executable("", "missing"), std::nullopt);

  // A file that is not executable is not a program.
  std::ofstream(dir_ / "plain") << "data\n";
  fs::permissions(dir_ / "plain", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(find_executable("", "plain"), std::nullopt);

  setenv("PATH", saved_path.c_str(), 1);
}

}  // namespace
}  // namespace orvel
