#pragma once

// Posting notifications without letting the page make Orvel's work grow: one worker, in
// order, with a bounded queue in front of it and a bounded number of posts awaiting the
// server's answer. The desktop's notification server is reached through a transport, so this
// logic does not depend on the toolkit.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/toolkit/notifications.h"

namespace orvel {

// What the worker needs of the notification server. Every member except wake() is called on
// the worker thread only.
class NotificationTransport {
 public:
  virtual ~NotificationTransport() = default;
  // The server's capability names, or nothing when the question failed.
  virtual std::optional<std::vector<std::string>> capabilities() = 0;
  // Starts posting one notification with `body` as it is to be sent. Once the server has
  // answered or the call has failed, the notification's `posted` (if any) is told the id (0 on
  // failure) and then `done` runs, both on the worker thread: within this call or within a
  // later wait().
  virtual void start_post(const Notification& notification, const std::string& body,
                          std::function<void()> done) = 0;
  // Blocks until a started post is done or wake() has been called since the last wait.
  virtual void wait() = 0;
  // From any thread: ends the current wait, or makes the next one return at once.
  virtual void wake() = 0;
};

// The body as text for a server that reads markup: the characters markup gives a meaning to,
// and control characters a markup reader refuses, written as entities.
std::string escape_markup(std::string_view text);

class NotificationPoster {
 public:
  // Notifications waiting for the worker; past this the oldest is dropped.
  static constexpr std::size_t QUEUE_LIMIT = 64;
  // Posts awaiting the server's answer at once; the server still receives them in order.
  static constexpr std::size_t IN_FLIGHT_LIMIT = 16;

  using Warn = std::function<void(const std::string& line)>;

  // `warn` receives the line said when the queue starts dropping; standard error by default.
  explicit NotificationPoster(std::unique_ptr<NotificationTransport> transport,
                              std::size_t queue_limit = QUEUE_LIMIT,
                              std::size_t in_flight_limit = IN_FLIGHT_LIMIT, Warn warn = {});
  // Stops and joins the worker. The program itself keeps its poster until it exits.
  ~NotificationPoster();
  NotificationPoster(const NotificationPoster&) = delete;
  NotificationPoster& operator=(const NotificationPoster&) = delete;

  // Queues one notification; from any thread, never waits for the server, never throws. A
  // notification dropped from a full queue has its `posted` told 0, on the posting thread.
  // The worker starts with the first notification (and again with a later one if the system
  // could not start it).
  void post(Notification notification) noexcept;

 private:
  void run() noexcept;
  std::optional<Notification> take();
  void send(const Notification& notification);
  void ensure_worker() noexcept;

  std::unique_ptr<NotificationTransport> transport_;
  const std::size_t queue_limit_;
  const std::size_t in_flight_limit_;
  Warn warn_;

  std::mutex mutex_;
  std::condition_variable queued_;
  std::deque<Notification> queue_;
  bool dropping_ = false;  // the queue has overflowed since it was last empty
  bool stopping_ = false;
  std::thread worker_;

  // Worker thread only.
  std::size_t in_flight_ = 0;
  std::optional<bool> markup_;  // whether the server reads markup, once it has answered
};

}  // namespace orvel
