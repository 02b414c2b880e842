/*
 * Runs the single-instance service against itself: one start listens on a Unix socket under /tmp,
 * and a later launch in the same process sends it its command line and working directory. The
 * listener's callback stores what arrives under a mutex and signals a condition variable, on which
 * the test body waits before it checks anything. An outer result carries errors, while the value
 * inside tells listening from handing over. Identifiers include the process id so that test
 * processes running at once do not meet on one socket, and each listening test releases its
 * listener before removing the lock file.
 */
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/desktop/single_instance.h"

namespace orvel {
namespace {

using namespace std::string_literals;

// U+FFFD, which replaces an ill-formed byte in what is handed over.
const std::string R = "\xEF\xBF\xBD";

// Each dot or dash becomes one underscore and runs are not collapsed, so "c--d" gives "c__d".
// Underscores stay as they are, which means identifiers differing only in these characters share a
// path.
TEST(SingleInstanceSocketPath, ReplacesDotsAndDashes) {
  EXPECT_EQ(single_instance_socket_path("org.ostrelia.orvel"), "/tmp/org_ostrelia_orvel_si.sock");
  EXPECT_EQ(single_instance_socket_path("a-b.c--d"), "/tmp/a_b_c__d_si.sock");
  EXPECT_EQ(single_instance_socket_path("plain"), "/tmp/plain_si.sock");
  EXPECT_EQ(single_instance_socket_path("x_y"), "/tmp/x_y_si.sock");
  // The fallback rendezvous in a private runtime folder has the same name.
  EXPECT_EQ(single_instance_socket_path("org.ostrelia.orvel", "/run/user/1000/orvel"),
            "/run/user/1000/orvel/org_ostrelia_orvel_si.sock");
}

// The service itself, in one process: the first start listens, the second hands over to it.
TEST(SingleInstance, SecondStartHandsOverToTheFirst) {
  const std::string identifier = "org.orvel-unit." + std::to_string(::getpid());
  // The callback below captures these by reference, so they are declared before the listener and
  // destroyed after it, even when an ASSERT leaves the test early.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::pair<std::vector<std::string>, std::string>> received;
  std::vector<int> senders;

  auto first = SingleInstance::start(
      identifier, 0, nullptr, [&](std::vector<std::string> args, std::string cwd, int sender) {
        std::lock_guard lock(mutex);
        received.emplace_back(std::move(args), std::move(cwd));
        senders.push_back(sender);
        arrived.notify_all();
      });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  // A non-null instance means this start became the listener; a start that hands over yields null
  // instead.
  ASSERT_NE(*first, nullptr);
  const std::string path = single_instance_socket_path(identifier);
  EXPECT_EQ((*first)->socket_path(), path);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0);

  std::string program = "/opt/orvel/orvel";
  // The byte 0xFF never occurs in valid UTF-8, so the listener should see "a" followed by U+FFFD.
  std::string extra = "a\xFF";
  char* argv[] = {program.data(), extra.data(), nullptr};
  bool ran_before_hand_over = false;
  auto claim = SingleInstance::claim(identifier, 2, argv, [&] {
    // Before the message goes: the listener cannot have it yet.
    std::lock_guard lock(mutex);
    // Read under the callback's mutex, since the listener delivers from another thread.
    ran_before_hand_over = received.empty();
  });
  ASSERT_TRUE(claim.has_value()) << claim.error().message;
  EXPECT_TRUE(claim->handed_over());
  EXPECT_TRUE(ran_before_hand_over);

  {
    std::unique_lock lock(mutex);
    // The predicate covers a message that arrived before the wait began. Ten seconds only bounds a
    // failing run, and the lock stays held while the received values are read.
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(received[0].first, (std::vector<std::string>{program, "a" + R}));
    EXPECT_EQ(received[0].second, cwd);
    // The sender is this very process, which tells the listener which launch handed over.
    EXPECT_EQ(senders[0], ::getpid());
  }

  (*first)->release();
  // Releasing removes the socket file and empties the reported path.
  EXPECT_NE(::access(path.c_str(), F_OK), 0);
  EXPECT_EQ((*first)->socket_path(), "");
  (*first)->release();  // idempotent
  ::unlink(("/tmp/org_orvel_unit_" + std::to_string(::getpid()) + "_si.lock").c_str());
}

// A command line longer than the listener takes still hands over, without its arguments.
TEST(SingleInstance, OversizedCommandLineStillHandsOver) {
  const std::string identifier = "org.orvel-unit-big." + std::to_string(::getpid());
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::start(identifier, 0, nullptr,
                                     [&](std::vector<std::string> args, std::string, int) {
                                       std::lock_guard lock(mutex);
                                       received.push_back(std::move(args));
                                       arrived.notify_all();
                                     });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_NE(*first, nullptr);

  std::string program = "/opt/orvel/orvel";
  // One and a half times the limit, so this argument alone is too long whatever the limit is: 1000
  // bytes would give 1500.
  std::string huge(SingleInstance::kMaxMessageBytes + SingleInstance::kMaxMessageBytes / 2, 'a');
  char* argv[] = {program.data(), huge.data(), nullptr};
  auto second = SingleInstance::start(identifier, 2, argv, [](auto, auto, auto) {});
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // Null without an error: the second start handed over and did not become a listener.
  EXPECT_EQ(*second, nullptr);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    // The program name survives and the long argument is dropped whole, not cut to fit.
    EXPECT_EQ(received[0], (std::vector<std::string>{program}));
  }
  (*first)->release();
  ::unlink(("/tmp/org_orvel_unit_big_" + std::to_string(::getpid()) + "_si.lock").c_str());
}

// A launch that only asks something of a running instance hands over to one, and when none
// runs (no socket, or a stale file nobody listens on) leaves the rendezvous as it found it.
TEST(SingleInstance, HandOverIfRunningNeverTakesTheRendezvous) {
  const std::string identifier = "org.orvel-unit-ask." + std::to_string(::getpid());
  const std::string path = single_instance_socket_path(identifier);
  std::string program = "/opt/orvel/orvel";
  std::string option = "--quit";
  char* argv[] = {program.data(), option.data(), nullptr};

  auto nobody = SingleInstance::hand_over_if_running(identifier, 2, argv);
  ASSERT_TRUE(nobody.has_value()) << nobody.error().message;
  // Finding no instance is an ordinary false, not an error.
  EXPECT_FALSE(*nobody);
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "it must not listen in place of an instance";

  // A stale socket file: bound once, never listened on.
  {
    // Binding creates the file and closing the descriptor leaves it behind, so a later connection
    // finds a path with no listener. The bind needs the path to be free, which the check above has
    // established.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  auto stale = SingleInstance::hand_over_if_running(identifier, 2, argv);
  ASSERT_TRUE(stale.has_value()) << stale.error().message;
  EXPECT_FALSE(*stale);
  EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the stale file is the next launch's to replace";
  ::unlink(path.c_str());

  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<std::vector<std::string>> received;
  auto first = SingleInstance::start(identifier, 0, nullptr,
                                     [&](std::vector<std::string> args, std::string, int) {
                                       std::lock_guard lock(mutex);
                                       received.push_back(std::move(args));
                                       arrived.notify_all();
                                     });
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_NE(*first, nullptr);
  // The same call as before now returns true, because a listener holds the path.
  auto running = SingleInstance::hand_over_if_running(identifier, 2, argv);
  ASSERT_TRUE(running.has_value()) << running.error().message;
  EXPECT_TRUE(*running);
  {
    std::unique_lock lock(mutex);
    ASSERT_TRUE(
        arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !received.empty(); }));
    // The first entry is this launch's full command line; the two earlier attempts left nothing to
    // be delivered later.
    EXPECT_EQ(received[0], (std::vector<std::string>{program, option}));
  }
  (*first)->release();
  ::unlink(("/tmp/org_orvel_unit_ask_" + std::to_string(::getpid()) + "_si.lock").c_str());
}

}  // namespace
}  // namespace orvel
