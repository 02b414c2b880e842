/*
 * Answers page messages through a fixed order of gates: channel token, permission checker, payload
 * limits, registration, and only then the handler. The checker and the handler table are guarded
 * by one mutex, while the token is set once at construction and read without it. A failed gate
 * returns its error at once, so a handler runs only for a command that passed them all.
 */
#include "platform/webview/page_commands.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "support/json_limits.h"

namespace orvel {

namespace {

bool fill_random(unsigned char* out, std::size_t size) {
  std::size_t filled = 0;
  while (filled < size) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `filled` until the buffer is full.
    const ssize_t got = getrandom(out + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    filled += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::string make_channel_token() {
  unsigned char bytes[32];
  if (!fill_random(bytes, sizeof bytes)) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  token.reserve(sizeof bytes * 2);
  for (unsigned char byte : bytes) {
    // The high digit comes first: byte 0xa7 becomes "a7", and 32 bytes give 64 characters.
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0x0f]);
  }
  return token;
}

bool channel_token_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) {
    return false;
  }
  unsigned char difference = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    // Differences accumulate, so one mismatch anywhere keeps the result nonzero while the loop
    // still visits every byte.
    difference |= static_cast<unsigned char>(expected[i] ^ given[i]);
  }
  return difference == 0;
}

std::string refusal_text(std::string_view command) {
  return "Command " + std::string(command) + " not allowed by ACL";
}

PageCommands::PageCommands() : token_(make_channel_token()) {}

void PageCommands::set_checker(CommandChecker checker) {
  std::lock_guard lock(mutex_);
  checker_ = std::move(checker);
}

void PageCommands::register_command(const std::string& name, CommandHandler handler) {
  std::lock_guard lock(mutex_);
  handlers_[name] = std::move(handler);
}

Result<std::string> PageCommands::answer(const AppHandle& app, const PageMessage& message,
                                         PageCommand sender) const noexcept {
  try {
    PageCommand command = std::move(sender);
    command.name = message.command.value_or("");
    // A message without the top page's token did not come through its bridge: an embedded
    // frame reached the channel directly. It is refused before anything else is looked at.
    if (!message.token || !channel_token_matches(token_, *message.token)) {
      return fail(refusal_text(command.name));
    }
    CommandChecker checker;
    CommandHandler handler;
    bool service_registered = false;
    {
      // Checker and handler are copied out so that they run without the lock; a handler that
      // registered a command would otherwise block on this non-recursive mutex.
      std::lock_guard lock(mutex_);
      checker = checker_;
      if (auto it = handlers_.find(command.name); it != handlers_.end()) {
        handler = it->second;
      }
      const std::size_t bar = command.name.find('|');
      if (command.name.starts_with("plugin:") && bar != std::string::npos) {
        // The bar belongs to the prefix: for "plugin:ab|x" it is "plugin:ab|", so a registered
        // "plugin:abc|x" does not count.
        const std::string_view prefix = std::string_view(command.name).substr(0, bar + 1);
        for (const auto& [name, registered] : handlers_) {
          if (name.starts_with(prefix)) {
            service_registered = true;
            break;
          }
        }
      }
    }
    // Every command is tested; with no checker installed nothing is allowed.
    if (!checker) {
      return fail(refusal_text(command.name));
    }
    if (Result<void> allowed = checker(command); !allowed) {
      return std::unexpected(allowed.error());
    }
    // The limits come before any parsing work: the readers of JSON recurse once per level.
    command.payload_json = message.payload.value_or("");
    if (Result<void> within = check_json_limits(command.payload_json); !within) {
      return std::unexpected(within.error());
    }
    if (command.payload_json.empty()) {
      command.payload_json = "{}";
    }
    // Found out under the lock but reported only here, after the permission test, so a refused
    // command does not reveal whether its plugin exists.
    if (command.name.starts_with("plugin:") && !service_registered) {
      return fail("plugin " + command.name + " not found");
    }
    if (!handler) {
      return fail("Command " + command.name + " not found");
    }
    return handler(app, command);
  } catch (const std::exception& error) {
    return fail(std::string("page command failed: ") + error.what());
  } catch (...) {
    return fail("page command failed");
  }
}

}  // namespace orvel
