#pragma once

// The page command channel apart from the toolkit: which messages are heard at all, the limits
// a payload must keep, the permission test and the handler that answers. The toolkit only
// reads the message and the sender's context and hands back the answer.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/toolkit/app.h"
#include "platform/toolkit/page_command.h"
#include "support/error.h"

namespace orvel {

// One message as the page's script handed it over. Fields that were not text are absent.
struct PageMessage {
  std::optional<std::string> command;
  std::optional<std::string> payload;  // the command's argument as JSON text
  std::optional<std::string> token;    // the channel token of the top page's bridge
};

// A fresh per-process secret for the channel: 256 random bits as hexadecimal text. Empty when
// the system cannot supply random bytes, which makes the channel refuse every message.
std::string make_channel_token();

// Compares a given token with the channel's in time independent of where they differ. An
// empty expected token matches nothing.
bool channel_token_matches(std::string_view expected, std::string_view given);

// The refusal text the page sees for a command it may not send.
std::string refusal_text(std::string_view command);

class PageCommands {
 public:
  PageCommands();

  // Only the top page's bridge holds this token; a message without it comes from elsewhere
  // (an embedded frame calling the channel directly) and is refused.
  const std::string& token() const { return token_; }

  void set_checker(CommandChecker checker);
  void register_command(const std::string& name, CommandHandler handler);

  // Answers one message. `sender` carries the window, web view and page context the toolkit
  // knows; the name and payload come from the message. The answer is JSON text; an error is
  // the exact text the page's promise rejects with. Never throws.
  Result<std::string> answer(const AppHandle& app, const PageMessage& message,
                             PageCommand sender) const noexcept;

 private:
  std::string token_;
  mutable std::mutex mutex_;
  CommandChecker checker_;
  std::map<std::string, CommandHandler, std::less<>> handlers_;
};

}  // namespace orvel
