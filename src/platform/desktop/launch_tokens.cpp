/*
 * Keeps tokens by process id in a deque whose order is their age, with one mutex held through each
 * whole operation.
 */
#include "platform/desktop/launch_tokens.h"

#include <algorithm>

namespace orvel {

void LaunchTokens::remember(int launcher_pid, std::string token) {
  std::lock_guard lock(mutex_);
  // Leaves at most one entry per process, so take can stop at its first match; an empty token
  // merely withdraws the older one.
  std::erase_if(tokens_, [launcher_pid](const auto& entry) { return entry.first == launcher_pid; });
  if (token.empty()) return;
  tokens_.emplace_back(launcher_pid, std::move(token));
  while (tokens_.size() > kCapacity) tokens_.pop_front();
}

std::string LaunchTokens::take(int launcher_pid) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(tokens_.begin(), tokens_.end(), [launcher_pid](const auto& entry) {
    return entry.first == launcher_pid;
  });
  if (it == tokens_.end()) return {};
  std::string token = std::move(it->second);
  tokens_.erase(it);
  return token;
}

}  // namespace orvel
