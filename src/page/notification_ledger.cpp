#include "page/notification_ledger.h"

#include <algorithm>
#include <utility>

namespace orvel {

NotificationLedger::NotificationLedger(std::size_t limit)
    : limit_(std::max<std::size_t>(limit, 1)) {}

std::deque<NotificationLedger::Entry>::iterator NotificationLedger::find_key(std::uint64_t key) {
  return std::find_if(entries_.begin(), entries_.end(),
                      [key](const Entry& e) { return e.key == key; });
}

std::deque<NotificationLedger::Entry>::iterator NotificationLedger::find_id(std::uint32_t id) {
  if (id == 0) {
    return entries_.end();
  }
  return std::find_if(entries_.begin(), entries_.end(),
                      [id](const Entry& e) { return e.id == id; });
}

NotificationLedger::Posting NotificationLedger::add(const std::string& tag,
                                                    std::optional<PageInstance> instance) {
  Posting posting{next_key_++, 0};
  if (!tag.empty()) {
    const auto same = std::find_if(entries_.begin(), entries_.end(),
                                   [&tag](const Entry& e) { return e.tag == tag; });
    if (same != entries_.end()) {
      if (same->id != 0) {
        // The server replaces it in place; its old instance hears nothing more of it.
        posting.replaces_id = same->id;
        entries_.erase(same);
      } else {
        // Its id is still to come: it is withdrawn as soon as it is known.
        same->replaced = true;
        same->tag.clear();
        same->instance.reset();
      }
    }
  }
  if (entries_.size() >= limit_) {
    entries_.pop_front();
  }
  entries_.push_back(Entry{posting.key, 0, tag, instance, {}, false, false});
  return posting;
}

std::optional<std::uint32_t> NotificationLedger::posted(std::uint64_t key, std::uint32_t id) {
  const auto entry = find_key(key);
  if (entry == entries_.end()) {
    return std::nullopt;  // forgotten while waiting; the notification stays on its own
  }
  if (id == 0) {
    entries_.erase(entry);
    return std::nullopt;
  }
  if (entry->replaced) {
    entries_.erase(entry);
    return id;
  }
  // A server that kept the id of a notification it replaced has one entry for it, not two.
  for (auto other = entries_.begin(); other != entries_.end(); ++other) {
    if (other != entry && other->id == id) {
      entries_.erase(other);
      break;
    }
  }
  auto again = find_key(key);
  again->id = id;
  if (again->close_requested) {
    return id;  // the entry stays until the server reports the end, which the page hears of
  }
  return std::nullopt;
}

std::optional<std::uint32_t> NotificationLedger::close_requested(const PageInstance& instance) {
  const auto entry = std::find_if(entries_.begin(), entries_.end(),
                                  [&instance](const Entry& e) { return e.instance == instance; });
  if (entry == entries_.end()) {
    return std::nullopt;
  }
  if (entry->id == 0) {
    entry->close_requested = true;
    return std::nullopt;
  }
  return entry->id;
}

void NotificationLedger::note_activation_token(std::uint32_t id, std::string token) {
  const auto entry = find_id(id);
  if (entry != entries_.end()) {
    entry->activation_token = std::move(token);
  }
}

NotificationLedger::Click NotificationLedger::clicked(std::uint32_t id) {
  const auto entry = find_id(id);
  if (entry == entries_.end()) {
    return {};
  }
  // A token serves one activation.
  return Click{entry->instance, std::exchange(entry->activation_token, {})};
}

std::optional<PageInstance> NotificationLedger::closed(std::uint32_t id) {
  const auto entry = find_id(id);
  if (entry == entries_.end()) {
    return std::nullopt;
  }
  std::optional<PageInstance> instance = entry->instance;
  entries_.erase(entry);
  return instance;
}

void NotificationLedger::forget_documents_except(std::uint64_t current) {
  for (Entry& entry : entries_) {
    if (entry.instance && entry.instance->document != current) {
      entry.instance.reset();
    }
  }
}

}  // namespace orvel
