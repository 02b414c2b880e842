#include "platform/desktop/notification_poster.h"

#include <algorithm>
#include <cstdio>

namespace orvel {

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      default:
        break;
    }
    const bool c0 = (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7f;
    // U+0080 to U+009F but U+0085, written in UTF-8 as 0xC2 and a second byte.
    const bool c1 = c == 0xc2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9f &&
                    static_cast<unsigned char>(text[i + 1]) != 0x85;
    if (c0 || c1) {
      const unsigned code = c1 ? static_cast<unsigned char>(text[++i]) : c;
      char entity[16];
      std::snprintf(entity, sizeof entity, "&#x%x;", code);
      out += entity;
      continue;
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

NotificationPoster::NotificationPoster(std::unique_ptr<NotificationTransport> transport,
                                       std::size_t queue_limit, std::size_t in_flight_limit,
                                       Warn warn)
    : transport_(std::move(transport)),
      queue_limit_(std::max<std::size_t>(queue_limit, 1)),
      in_flight_limit_(std::max<std::size_t>(in_flight_limit, 1)),
      warn_(std::move(warn)) {
  if (!warn_) {
    warn_ = [](const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); };
  }
}

NotificationPoster::~NotificationPoster() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  queued_.notify_all();
  transport_->wake();
  if (worker_.joinable()) {
    worker_.join();
  }
}

void NotificationPoster::post(Notification notification) noexcept {
  try {
    bool overflowed = false;
    std::optional<Notification> dropped;
    {
      std::lock_guard lock(mutex_);
      if (queue_.size() >= queue_limit_) {
        dropped = std::move(queue_.front());
        queue_.pop_front();
        overflowed = !dropping_;
        dropping_ = true;
      }
      queue_.push_back(std::move(notification));
    }
    if (dropped && dropped->posted) {
      dropped->posted(0);  // whoever asked learns that it was never posted
    }
    if (overflowed) {
      // Said once for each time the queue overflows, not for every notification dropped.
      warn_(
          "orvel: notifications arrive faster than the desktop takes them; dropping the "
          "oldest beyond " +
          std::to_string(queue_limit_) + " waiting");
    }
    queued_.notify_one();
    transport_->wake();
    ensure_worker();
  } catch (...) {
    // Out of memory while queueing: this notification is lost, as any posting failure is.
  }
}

void NotificationPoster::ensure_worker() noexcept {
  std::lock_guard lock(mutex_);
  if (worker_.joinable() || stopping_) {
    return;
  }
  try {
    worker_ = std::thread([this] { run(); });
  } catch (...) {
    // No thread to be had now (a process limit): the queue keeps its notifications and the
    // next post tries again.
  }
}

std::optional<Notification> NotificationPoster::take() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    dropping_ = false;
    return std::nullopt;
  }
  Notification next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void NotificationPoster::send(const Notification& notification) {
  // A failed question is asked again with the next notification; an answer is kept.
  if (!markup_) {
    if (auto capabilities = transport_->capabilities()) {
      markup_ = std::find(capabilities->begin(), capabilities->end(), "body-markup") !=
                capabilities->end();
    }
  }
  // Page text must show as written. While the server's reading is unknown it is escaped,
  // since text taken as markup could carry links and images of the page's choosing.
  const bool escape = markup_.value_or(true);
  const std::string body = escape ? escape_markup(notification.body) : notification.body;
  ++in_flight_;
  transport_->start_post(notification, body, [this] { --in_flight_; });
}

void NotificationPoster::run() noexcept {
  while (true) {
    try {
      while (in_flight_ < in_flight_limit_) {
        std::optional<Notification> next = take();
        if (!next) {
          break;
        }
        send(*next);
      }
      if (in_flight_ > 0) {
        transport_->wait();
        std::lock_guard lock(mutex_);
        if (stopping_) {
          return;
        }
        continue;
      }
      std::unique_lock lock(mutex_);
      queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) {
        return;
      }
    } catch (...) {
      // A failure to post one notification is discarded; the worker carries on.
    }
  }
}

}  // namespace orvel
