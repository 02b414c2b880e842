#pragma once

// What the program remembers of the page's notifications while they are shown: the server's id,
// the page's tag and the page instance that posted each. It lives on the main thread, where
// the page's commands and the server's reports both arrive.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace orvel {

// One notification object of one page: the document it lives in and the number the page's
// script gave it there.
struct PageInstance {
  std::uint64_t document = 0;
  std::uint64_t number = 0;
  bool operator==(const PageInstance&) const = default;
};

class NotificationLedger {
 public:
  // Entries kept at most; past this the oldest is forgotten, so a page that posts without end
  // cannot make the program grow. Servers keep far fewer notifications on screen.
  static constexpr std::size_t LIMIT = 256;

  explicit NotificationLedger(std::size_t limit = LIMIT);

  struct Posting {
    std::uint64_t key = 0;          // names the entry until the server's id is known
    std::uint32_t replaces_id = 0;  // the shown notification with the same tag, or 0
  };
  // A notification about to be posted. A non-empty tag equal to that of a notification still
  // shown makes this one its replacement; the older entry is handed over to it.
  Posting add(const std::string& tag, std::optional<PageInstance> instance);

  // The server's answer for the entry `key`: its id, or 0 when it was not posted (the entry
  // goes). Answers an id to withdraw at once: a notification replaced, or closed by the page,
  // while its answer was awaited.
  std::optional<std::uint32_t> posted(std::uint64_t key, std::uint32_t id);

  // The page closed an instance. Answers the id to withdraw when it is known; otherwise the
  // withdrawal waits for the server's answer.
  std::optional<std::uint32_t> close_requested(const PageInstance& instance);

  // The server's token for activating on a click of `id` that is about to be reported.
  void note_activation_token(std::uint32_t id, std::string token);

  struct Click {
    std::optional<PageInstance> instance;  // the instance to tell, if its page is still there
    std::string activation_token;          // empty when the server sent none
  };
  // A click on `id`. The entry stays: the server reports the notification's end separately.
  Click clicked(std::uint32_t id);

  // The notification `id` has gone from the screen; its entry goes. Answers the instance to
  // tell, if its page is still there.
  std::optional<PageInstance> closed(std::uint32_t id);

  // Every document but `current` is gone: their instances are forgotten, while their
  // notifications stay known for tags and clicks.
  void forget_documents_except(std::uint64_t current);

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::uint64_t key = 0;
    std::uint32_t id = 0;  // 0 until the server has answered
    std::string tag;       // empty once replaced, and for none
    std::optional<PageInstance> instance;
    std::string activation_token;
    bool replaced = false;         // a newer notification with its tag came before its id
    bool close_requested = false;  // the page closed it before its id came
  };

  std::deque<Entry>::iterator find_key(std::uint64_t key);
  std::deque<Entry>::iterator find_id(std::uint32_t id);

  std::size_t limit_;
  std::uint64_t next_key_ = 1;
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace orvel
