/*
 * Runs tasks on detached threads that share one stop source, whose stop request ends their sleeps
 * early.
 */
#include "platform/process/runtime.h"

namespace orvel {

void Runtime::spawn(std::function<void(std::stop_token)> task) {
  std::stop_token token = stop_.get_token();
  // Detached on purpose: the process exit ends tasks wherever they are.
  std::thread([task = std::move(task), token]() mutable { task(token); }).detach();
}

bool Runtime::sleep_for(std::chrono::steady_clock::duration duration, std::stop_token token) {
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() + duration;
  // The predicate is constantly false, so a spurious wake goes back to waiting; the deadline or a
  // stop request on the token ends it.
  const bool stopped = wake_.wait_until(lock, token, deadline, [] { return false; });
  (void)stopped;
  return !token.stop_requested() && !stop_.stop_requested();
}

void Runtime::shutdown() {
  stop_.request_stop();
  wake_.notify_all();
}

}  // namespace orvel
