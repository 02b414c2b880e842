#pragma once

#include <cstdint>

namespace orvel {

// What the application's icon shows besides the icon itself: nothing, a count of unread
// items, or a mark that says something waits without saying how much.
struct AppBadge {
  enum class Kind { None, Count, Mark };

  Kind kind = Kind::None;
  // Only for Count, and never 0 there: a count of 0 is no badge at all.
  std::uint64_t count = 0;

  static AppBadge none() { return AppBadge{}; }
  static AppBadge mark() { return AppBadge{Kind::Mark, 0}; }
  // A count of 0 clears the badge, as pages expect of it.
  static AppBadge counting(std::uint64_t n) { return n == 0 ? none() : AppBadge{Kind::Count, n}; }

  bool operator==(const AppBadge&) const = default;
};

// The largest count a page can pass: the largest integer a script's number holds exactly.
inline constexpr std::uint64_t kMaxBadgeCount = 9007199254740991ULL;  // 2^53 - 1

}  // namespace orvel
