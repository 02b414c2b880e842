#pragma once

#include <sys/types.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/launcher.h"
#include "support/error.h"

namespace orvel {

// Starts programs with at most a fixed number running at once; the others wait their turn,
// in the order they came, and none is dropped. Each running program is watched by the
// launcher's reaper thread, so the limit bounds those threads as well as the processes.
class LaunchQueue {
 public:
  // Starts one program and calls the handler once it has exited (launch_detached's contract).
  using Starter = std::function<Result<pid_t>(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              ChildExitHandler on_exit)>;

  explicit LaunchQueue(std::size_t limit, Starter start = launch_detached);

  // From any thread; never throws. A program that cannot be started makes room at once.
  void submit(std::string program, std::vector<std::string> arguments) noexcept;

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Job {
    std::string program;
    std::vector<std::string> arguments;
  };
  struct State {
    std::size_t limit;
    Starter start;
    mutable std::mutex mutex;
    std::size_t running = 0;
    std::deque<Job> waiting;
  };
  // The next waiting program, which takes over the slot of one that ended; or, with none
  // waiting, nothing and the slot is given back.
  static std::optional<Job> hand_on(State& state);
  // Starts `job` and, for as long as starting fails, the next waiting one in its place.
  static void start_from(const std::shared_ptr<State>& state, Job job) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace orvel
