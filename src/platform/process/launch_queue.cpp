#include "platform/process/launch_queue.h"

#include <algorithm>

namespace orvel {

LaunchQueue::LaunchQueue(std::size_t limit, Starter start) : state_(std::make_shared<State>()) {
  state_->limit = std::max<std::size_t>(limit, 1);
  state_->start = std::move(start);
}

void LaunchQueue::submit(std::string program, std::vector<std::string> arguments) noexcept {
  try {
    Job job{std::move(program), std::move(arguments)};
    {
      std::lock_guard lock(state_->mutex);
      if (state_->running >= state_->limit) {
        state_->waiting.push_back(std::move(job));
        return;
      }
      ++state_->running;
    }
    start_from(state_, std::move(job));
  } catch (...) {
    // Out of memory while queueing: this hand-over is lost, as a failed launch is.
  }
}

std::optional<LaunchQueue::Job> LaunchQueue::hand_on(State& state) {
  std::lock_guard lock(state.mutex);
  if (state.waiting.empty()) {
    --state.running;
    return std::nullopt;
  }
  Job next = std::move(state.waiting.front());
  state.waiting.pop_front();
  return next;
}

void LaunchQueue::start_from(const std::shared_ptr<State>& state, Job job) noexcept {
  std::optional<Job> current = std::move(job);
  while (current) {
    bool started = false;
    try {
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
