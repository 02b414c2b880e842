/*
 * Runs submitted jobs up to a fixed number at once and keeps the others in a deque until a slot
 * frees. submit either takes a slot under the lock and starts the job, or lets enqueue decide
 * about the waiting list. When a child exits or a start fails, hand_on passes the slot straight to
 * the front job, so the running count falls only when nothing waits. The starter is called without
 * the lock held.
 */
#include "platform/process/launch_queue.h"

#include <algorithm>

namespace orvel {

LaunchQueue::LaunchQueue(std::size_t limit, Starter start, std::size_t max_waiting)
    : state_(std::make_shared<State>()) {
  // A limit of 0 becomes 1: waiting jobs move up only when a running one ends, so without any slot
  // they would never start.
  state_->limit = std::max<std::size_t>(limit, 1);
  state_->max_waiting = max_waiting;
  state_->start = std::move(start);
}

namespace {

template <typename Jobs>
auto find_job(Jobs& jobs, const std::string& program, const std::vector<std::string>& arguments) {
  return std::find_if(jobs.begin(), jobs.end(), [&](const auto& job) {
    return job.program == program && job.arguments == arguments;
  });
}

}  // namespace

LaunchQueue::Outcome LaunchQueue::enqueue(State& state, Job job) {
  auto& waiting = state.waiting;
  // Looked for before the bound is checked, so a repeat is reported as AlreadyWaiting even when
  // the list is full.
  if (auto same = find_job(waiting, job.program, job.arguments); same != waiting.end()) {
    // Taking it over keeps a waiting ordinary one from being dropped later.
    same->urgent = same->urgent || job.urgent;
    return Outcome::AlreadyWaiting;
  }
  if (waiting.size() < state.max_waiting) {
    waiting.push_back(std::move(job));
    return Outcome::Queued;
  }
  if (!job.urgent) return Outcome::Dropped;
  auto ordinary =
      std::find_if(waiting.begin(), waiting.end(), [](const Job& j) { return !j.urgent; });
  // Only urgent jobs wait, so the list grows past its bound: with max_waiting at 16 this job
  // becomes the 17th.
  if (ordinary == waiting.end()) {
    waiting.push_back(std::move(job));
    return Outcome::Queued;
  }
  // The new job goes to the back, not into the vacated position, so the jobs that stay keep their
  // order.
  waiting.erase(ordinary);
  waiting.push_back(std::move(job));
  return Outcome::QueuedInstead;
}

LaunchQueue::Outcome LaunchQueue::submit(std::string program, std::vector<std::string> arguments,
                                         bool urgent) noexcept {
  try {
    Job job{std::move(program), std::move(arguments), urgent};
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running >= state_->limit) {
        return enqueue(*state_, std::move(job));
      }
      // The slot is counted before the lock is released, so two threads that submit with one slot
      // left cannot both take it.
      ++state_->running;
    }
    start_from(state_, std::move(job));
    return Outcome::Started;
  } catch (...) {
    // Out of memory while queueing: this hand-over is lost, as a failed launch is.
    return Outcome::Dropped;
  }
}

bool LaunchQueue::is_waiting(const std::string& program,
                             const std::vector<std::string>& arguments) const {
  std::lock_guard lock(state_->mutex);
  return find_job(state_->waiting, program, arguments) != state_->waiting.end();
}

std::optional<LaunchQueue::Job> LaunchQueue::hand_on(State& state) {
  std::lock_guard lock(state.mutex);
  if (state.waiting.empty()) {
    --state.running;
    return std::nullopt;
  }
  // The running count stays as it is, because the slot passes from the ended job to this one.
  Job next = std::move(state.waiting.front());
  state.waiting.pop_front();
  return next;
}

void LaunchQueue::start_from(const std::shared_ptr<State>& state, Job job) noexcept {
  std::optional<Job> current = std::move(job);
  while (current) {
    bool started = false;
    try {
      // The handler holds only a weak pointer, so a child that outlives the queue does not keep
      // its state alive, and its exit then starts nothing.
      std::weak_ptr<State> weak = state;
      Result<pid_t> pid = state->start(current->program, current->arguments, [weak](int) {
        try {
          if (std::shared_ptr<State> alive = weak.lock()) {
            if (std::optional<Job> next = hand_on(*alive)) {
              start_from(alive, std::move(*next));
            }
          }
        } catch (...) {
          // Nothing may end the reaper thread by an exception.
        }
      });
      started = pid.has_value();
    } catch (...) {
      started = false;
    }
    if (started) {
      return;
    }
    // With launch_detached a failed start never calls the handler, so the slot is passed on here.
    // A loop keeps the stack flat however many waiting jobs fail in a row.
    current = hand_on(*state);
  }
}

std::size_t LaunchQueue::running() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

std::size_t LaunchQueue::waiting() const {
  std::lock_guard lock(state_->mutex);
  return state_->waiting.size();
}

}  // namespace orvel
