#pragma once

// Which notification server gave which id. A notification server counts its ids from 1 again
// when it restarts, so a server's id alone does not say whether a notification is the
// program's: only the server that gave it (its unique name on the bus, never reused) and the
// id together do. The rest of the program sees numbers of its own that never repeat, so a
// notification of a server that has gone cannot be mistaken for one of its successor's.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvel {

class NotificationIds {
 public:
  // Notifications remembered at most; past this the oldest is forgotten. Servers keep far
  // fewer on screen.
  static constexpr std::size_t LIMIT = 256;
  // Servers remembered as gone, so that a late answer of one is not taken for a new server's.
  static constexpr std::size_t GONE_LIMIT = 32;

  struct ServerId {
    std::string server;  // the server's unique name on the bus
    std::uint32_t id = 0;
    bool operator==(const ServerId&) const = default;
  };

  explicit NotificationIds(std::size_t limit = LIMIT);

  // A server answered a Notify with `id`: the program's number for that notification, the same
  // one again when the server replaced one of ours in place. 0 when the answer cannot be one of
  // ours: no id, no server, or a server that has gone since.
  std::uint32_t answered(const std::string& server, std::uint32_t id);

  // The server and its id for the program's number, while the notification is known.
  std::optional<ServerId> find(std::uint32_t number) const;

  // The program's number for `id` as `server` reports it; nothing for another program's
  // notification, or for a report from a client that is not the server that gave the id.
  std::optional<std::uint32_t> number_of(std::string_view server, std::uint32_t id) const;

  void forget(std::uint32_t number);

  // `server` no longer owns the desktop's notification name (it ended, restarted or was
  // replaced): its notifications are gone, and their numbers are answered, oldest first.
  std::vector<std::uint32_t> server_gone(const std::string& server);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint32_t number = 0;
    ServerId source;
  };

  std::uint32_t next_number();

  std::size_t limit_;
  std::uint32_t last_number_ = 0;
  std::deque<Entry> entries_;  // oldest first
  std::deque<std::string> gone_;
};

}  // namespace orvel
