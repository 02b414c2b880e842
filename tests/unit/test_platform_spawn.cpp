// Starts real child processes through /bin/sh and reads what they report about themselves on
// a pipe that stands in for their standard error.

#include "platform/process/spawn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "support/unique_fd.h"

namespace orvel {
namespace {

struct Finished {
  int status = -1;
  std::string stderr_text;
};

// Runs `script` under /bin/sh with its standard error on a pipe, collects that until the child
// closes it and waits for the child.
Finished run_script(const std::string& script, SpawnRequest request = {}) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  request.program = "/bin/sh";
  request.arguments = {"sh", "-c", script};
  request.stderr_fd = write_end.get();
  Result<pid_t> pid = spawn_process(request);
  write_end.reset();
  Finished finished;
  if (!pid) {
    ADD_FAILURE() << pid.error().message;
    return finished;
  }
  char block[4096];
  ssize_t n = 0;
  while ((n = ::read(read_end.get(), block, sizeof block)) > 0) {
    finished.stderr_text.append(block, static_cast<std::size_t>(n));
  }
  Result<int> status = wait_for_process(*pid);
  EXPECT_TRUE(status) << (status ? "" : status.error().message);
  finished.status = status.value_or(-1);
  return finished;
}

TEST(SpawnProcess, TheChildsExitStatusComesBack) {
  for (int code : {0, 1, 7, 255}) {
    Finished finished = run_script("exit " + std::to_string(code));
    ASSERT_TRUE(WIFEXITED(finished.status)) << code;
    EXPECT_EQ(WEXITSTATUS(finished.status), code);
  }
}

TEST(SpawnProcess, AProgramThatCannotRunIsAnErrorWithTheSystemsText) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string message;
    std::vector<std::pair<int, int>> inherit = {};
  };
  const Case cases[] = {
      {"/nonexistent/orvel", {"orvel"}, "/nonexistent/orvel: No such file or directory"},
      {"/dev/null", {"null"}, "/dev/null: Permission denied"},
      {"/bin/sh", {}, "/bin/sh: no arguments"},
      // Standard streams have requests of their own; a child number is given once.
      {"/bin/sh", {"sh"}, "/bin/sh: cannot hand over a descriptor as 2", {{0, 2}}},
      {"/bin/sh", {"sh"}, "/bin/sh: cannot hand over a descriptor as 3", {{0, 3}, {1, 3}}},
      {"/bin/sh", {"sh"}, "/bin/sh: Bad file descriptor", {{999, 3}}},
  };
  for (const Case& c : cases) {
    SpawnRequest request;
    request.program = c.program;
    request.arguments = c.arguments;
    request.inherit = c.inherit;
    Result<pid_t> pid = spawn_process(request);
    ASSERT_FALSE(pid) << c.program;
    EXPECT_EQ(pid.error().message, c.message);
  }
}

// Field 6 of /proc/<pid>/stat is the session id; the command name ("sh") holds no space.
pid_t session_of_report(const std::string& stat_line) {
  std::istringstream fields(stat_line);
  std::string skip;
  long session = -1;
  for (int i = 0; i < 5; ++i) fields >> skip;
  fields >> session;
  return static_cast<pid_t>(session);
}

TEST(SpawnProcess, ANewSessionIsLedByTheChild) {
  SpawnRequest separate;
  separate.new_session = true;
  Finished alone = run_script("echo $$ >&2; cat /proc/$$/stat >&2", separate);
  std::istringstream lines(alone.stderr_text);
  std::string pid_line;
  std::string stat_line;
  std::getline(lines, pid_line);
  std::getline(lines, stat_line);
  EXPECT_EQ(session_of_report(stat_line), std::stol(pid_line));

  Finished shared = run_script("cat /proc/$$/stat >&2");
  EXPECT_EQ(session_of_report(shared.stderr_text), ::getsid(0));
}

TEST(SpawnProcess, StandardStreamsGoWhereTheRequestSays) {
  // The substitutions run in subshells, so the shell's own descriptors are read unchanged.
  const std::string report =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
      "printf '%s\\n%s\\n%s\\n' \"$a\" \"$b\" \"$c\" >&2";
  SpawnRequest quiet;
  quiet.stdin_to_null = true;
  quiet.stdout_to_null = true;
  Finished finished = run_script(report, quiet);
  std::istringstream lines(finished.stderr_text);
  std::string in;
  std::string out;
  std::string err;
  std::getline(lines, in);
  std::getline(lines, out);
  std::getline(lines, err);
  EXPECT_EQ(in, "/dev/null");
  EXPECT_EQ(out, "/dev/null");
  EXPECT_TRUE(err.starts_with("pipe:")) << err;

  // The request's own stream wins over stderr_to_null.
  quiet.stderr_to_null = true;
  EXPECT_EQ(run_script("echo through >&2", quiet).stderr_text, "through\n");
}

TEST(SpawnProcess, GivenInputAndOutputWinOverTheNullDevice) {
  // The child copies a line from the input pipe to the output pipe; the request also asks for
  // the null device on both, which the given descriptors override.
  int in[2];
  int out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd in_read(in[0]), in_write(in[1]), out_read(out[0]), out_write(out[1]);
  SpawnRequest request;
  request.stdin_to_null = true;
  request.stdout_to_null = true;
  request.stdin_fd = in_read.get();
  request.stdout_fd = out_write.get();
  request.program = "/bin/sh";
  request.arguments = {"sh", "-c", "read line; echo \"got $line\""};
  Result<pid_t> pid = spawn_process(request);
  ASSERT_TRUE(pid.has_value()) << pid.error().message;
  in_read.reset();
  out_write.reset();
  ASSERT_EQ(::write(in_write.get(), "verdict\n", 8), 8);
  in_write.reset();
  std::string text;
  char block[64];
  for (ssize_t n; (n = ::read(out_read.get(), block, sizeof block)) > 0;) {
    text.append(block, static_cast<std::size_t>(n));
  }
  Result<int> status = wait_for_process(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
  EXPECT_EQ(text, "got verdict\n");
}

TEST(SpawnProcess, TheChildGetsExactlyTheGivenEnvironment) {
  ASSERT_EQ(::setenv("ORVEL_SPAWN_PARENT_ONLY", "1", 1), 0);
  SpawnRequest request;
  request.environment = {"ORVEL_SPAWN_CHILD=given value"};
  Finished finished = run_script(
      "printf '%s|%s' \"$ORVEL_SPAWN_CHILD\" \"${ORVEL_SPAWN_PARENT_ONLY-unset}\" >&2", request);
  EXPECT_EQ(finished.stderr_text, "given value|unset");
  ::unsetenv("ORVEL_SPAWN_PARENT_ONLY");
}

// The SigIgn mask of the child's own status, read by the program that replaced the shell.
std::uint64_t ignored_signals(const SpawnRequest& request) {
  Finished finished = run_script("exec grep '^SigIgn:' /proc/self/status >&2", request);
  const std::string& line = finished.stderr_text;
  const std::size_t colon = line.find(':');
  if (colon == std::string::npos) {
    ADD_FAILURE() << line;
    return 0;
  }
  return std::stoull(line.substr(colon + 1), nullptr, 16);
}

TEST(SpawnProcess, DefaultSignalsUndoWhatThisProcessIgnores) {
  struct sigaction ignore {};
  struct sigaction previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR1, &ignore, &previous), 0);
  const std::uint64_t bit = std::uint64_t{1} << (SIGUSR1 - 1);
  SpawnRequest inherited;
  EXPECT_EQ(ignored_signals(inherited) & bit, bit);
  SpawnRequest defaults;
  defaults.default_signals = true;
  EXPECT_EQ(ignored_signals(defaults) & bit, 0u);
  ::sigaction(SIGUSR1, &previous, nullptr);
}

std::string link_of(const std::string& path) {
  std::error_code error;
  return std::filesystem::read_symlink(path, error).string();
}

std::size_t open_descriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    ++count;
  }
  return count;
}

// The child's descriptors from 3 up as its `ls -l /proc/self/fd` shows them, number to what
// it is, without the handle that ls holds on the folder it lists.
std::map<int, std::string> child_descriptors(SpawnRequest request) {
  Finished finished = run_script("exec ls -l /proc/self/fd 1>&2", std::move(request));
  std::map<int, std::string> found;
  std::istringstream lines(finished.stderr_text);
  std::string line;
  while (std::getline(lines, line)) {
    const std::size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    const std::size_t space = line.rfind(' ', arrow - 1);
    const int number = std::stoi(line.substr(space + 1, arrow - space - 1));
    const std::string target = line.substr(arrow + 4);
    if (number < 3 || (target.starts_with("/proc/") && target.ends_with("/fd"))) continue;
    found[number] = target;
  }
  return found;
}

TEST(SpawnProcess, TheChildHasExactlyTheDescriptorsHandedOver) {
  // Without close-on-exec, as a library might open one: no child may get it unasked.
  UniqueFd loose(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(loose);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  UniqueFd zero(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(zero);
  // Two at numbers that the other one takes in the child.
  UniqueFd at_60(::dup3(write_end.get(), 60, O_CLOEXEC));
  UniqueFd at_61(::dup3(zero.get(), 61, O_CLOEXEC));
  ASSERT_EQ(at_60.get(), 60);
  ASSERT_EQ(at_61.get(), 61);
  auto what = [](int fd) { return link_of("/proc/self/fd/" + std::to_string(fd)); };
  const std::string pipe = what(write_end.get());
  ASSERT_TRUE(pipe.starts_with("pipe:")) << pipe;

  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> inherit;
    std::map<int, std::string> expected;
  };
  const Case cases[] = {
      {"nothing handed over", {}, {}},
      {"a pipe at 3", {{write_end.get(), 3}}, {{3, pipe}}},
      {"one at 5, none at 3 and 4", {{zero.get(), 5}}, {{5, "/dev/zero"}}},
      {"two at each other's numbers", {{60, 61}, {61, 60}}, {{61, pipe}, {60, "/dev/zero"}}},
      {"one at two numbers", {{write_end.get(), 3}, {write_end.get(), 4}}, {{3, pipe}, {4, pipe}}},
      {"the loose one, at 7 only", {{loose.get(), 7}}, {{7, "/dev/null"}}},
  };
  const std::size_t open_before = open_descriptors();
  for (const Case& c : cases) {
    SpawnRequest request;
    request.inherit = c.inherit;
    EXPECT_EQ(child_descriptors(request), c.expected) << c.what;
  }
  // The copies made for the hand-over are gone, and the originals stay as they were.
  EXPECT_EQ(open_descriptors(), open_before);
  EXPECT_EQ(::fcntl(write_end.get(), F_GETFD), FD_CLOEXEC);
  EXPECT_EQ(::fcntl(loose.get(), F_GETFD), 0);
}

}  // namespace
}  // namespace orvel
