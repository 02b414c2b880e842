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
// in the order they came. Each running program is watched by the launcher's reaper thread, so
// the limit bounds those threads as well as the processes.
//
// The waiting list may be bounded too. An ordinary program that finds it full is dropped; an
// urgent one (what the user asked for) is never dropped: it takes the place of the oldest
// ordinary one waiting, or, when only urgent ones wait, waits beyond the bound. Urgent
// programs come at the pace of the user's hands, so they cannot grow the list without end.
class LaunchQueue {
 public:
  // Starts one program and calls the handler once it has exited (launch_detached's contract).
  using Starter = std::function<Result<pid_t>(const std::string& program,
                                              const std::vector<std::string>& arguments,
                                              ChildExitHandler on_exit)>;

  static constexpr std::size_t kUnbounded = static_cast<std::size_t>(-1);

  explicit LaunchQueue(std::size_t limit, Starter start = launch_detached,
                       std::size_t max_waiting = kUnbounded);

  // What became of a submitted program.
  enum class Outcome {
    Started,         // it runs (or it could not be started, which makes room at once)
    Queued,          // it waits its turn
    QueuedInstead,   // urgent: it waits in the place of the oldest ordinary one, now dropped
    AlreadyWaiting,  // the same program with the same arguments waits already; nothing added
    Dropped,         // ordinary, and the waiting list is full
  };

  // From any thread; never throws (out of memory drops the program). An urgent program that
  // is already waiting makes the waiting one urgent.
  Outcome submit(std::string program, std::vector<std::string> arguments,
                 bool urgent = false) noexcept;

  // Whether the same program with the same arguments waits its turn now.
  bool is_waiting(const std::string& program, const std::vector<std::string>& arguments) const;

  std::size_t running() const;
  std::size_t waiting() const;

 private:
  struct Job {
    std::string program;
    std::vector<std::string> arguments;
    bool urgent = false;
  };
  struct State {
    std::size_t limit;
    std::size_t max_waiting;
    Starter start;
    mutable std::mutex mutex;
    std::size_t running = 0;
    std::deque<Job> waiting;
  };
  // The next waiting program, which takes over the slot of one that ended; or, with none
  // waiting, nothing and the slot is given back.
  static std::optional<Job> hand_on(State& state);
  // Puts the job on the waiting list, under the lock, as the bound allows.
  static Outcome enqueue(State& state, Job job);
  // Starts `job` and, for as long as starting fails, the next waiting one in its place.
  static void start_from(const std::shared_ptr<State>& state, Job job) noexcept;

  std::shared_ptr<State> state_;
};

}  // namespace orvel
