#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace orvel {

// The small asynchronous runtime: detached tasks on threads of their own, interruptible
// sleeps and blocking work on worker threads. Tasks are not joined at exit; the process ends
// wherever they are, so quitting never waits for a download or a dialog.
class Runtime {
 public:
  Runtime() = default;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts a detached task. It receives a stop token that is set when the runtime shuts down.
  void spawn(std::function<void(std::stop_token)> task);

  // Runs blocking work on a worker thread; the future delivers its result.
  template <class F>
  auto spawn_blocking(F work) -> std::future<decltype(work())> {
    using R = decltype(work());
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
    std::future<R> result = job->get_future();
    spawn([job](std::stop_token) { (*job)(); });
    return result;
  }

  // Sleeps for the duration; returns false early when the runtime shuts down.
  bool sleep_for(std::chrono::steady_clock::duration duration, std::stop_token token);

  // Asks every task to stop and wakes every sleep. Does not wait for the tasks.
  void shutdown();

 private:
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::stop_source stop_;
};

}  // namespace orvel
