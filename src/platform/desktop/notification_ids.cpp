/*
 * Maps a server's name and id to a number of the program's own and back, by linear search over a
 * bounded queue. answered() adds entries; forget(), server_gone() and the limit remove them. Names
 * passed to server_gone() stay in a second bounded queue that answered() consults, so a late
 * answer adds no entry for a server remembered there.
 */
#include "platform/desktop/notification_ids.h"

#include <algorithm>
#include <utility>

namespace orvel {

// At least 1, so that answered() never calls pop_front() on an empty queue.
NotificationIds::NotificationIds(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

std::uint32_t NotificationIds::next_number() {
  // 0 means "none" to the callers; wrapping takes four billion notifications.
  do {
    // After 4294967295 the counter wraps to 0, which is skipped, as is a number an entry still
    // holds.
    ++last_number_;
  } while (last_number_ == 0 || find(last_number_));
  return last_number_;
}

std::uint32_t NotificationIds::answered(const std::string& server, std::uint32_t id) {
  if (id == 0 || server.empty()) {
    return 0;
  }
  if (std::find(gone_.begin(), gone_.end(), server) != gone_.end()) {
    return 0;
  }
  if (std::optional<std::uint32_t> known = number_of(server, id)) {
    return *known;
  }
  if (entries_.size() >= limit_) {
    entries_.pop_front();
  }
  const std::uint32_t number = next_number();
  entries_.push_back(Entry{number, ServerId{server, id}});
  return number;
}

std::optional<NotificationIds::ServerId> NotificationIds::find(std::uint32_t number) const {
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [number](const Entry& e) { return e.number == number; });
  if (number == 0 || entry == entries_.end()) {
    return std::nullopt;
  }
  return entry->source;
}

std::optional<std::uint32_t> NotificationIds::number_of(std::string_view server,
                                                        std::uint32_t id) const {
  const auto entry = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.source.id == id && e.source.server == server;
  });
  if (entry == entries_.end()) {
    return std::nullopt;
  }
  return entry->number;
}

void NotificationIds::forget(std::uint32_t number) {
  std::erase_if(entries_, [number](const Entry& e) { return e.number == number; });
}

std::vector<std::uint32_t> NotificationIds::server_gone(const std::string& server) {
  std::vector<std::uint32_t> numbers;
  if (server.empty()) {
    return numbers;
  }
  // A name reported twice takes one place, so the repeat pushes no other name out.
  if (std::find(gone_.begin(), gone_.end(), server) == gone_.end()) {
    if (gone_.size() >= GONE_LIMIT) {
      gone_.pop_front();
    }
    gone_.push_back(server);
  }
  for (const Entry& entry : entries_) {
    if (entry.source.server == server) {
      numbers.push_back(entry.number);
    }
  }
  // Erased only after the loop above has collected the numbers, which are lost with the entries.
  std::erase_if(entries_, [&server](const Entry& e) { return e.source.server == server; });
  return numbers;
}

}  // namespace orvel
