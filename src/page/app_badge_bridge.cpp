#include "page/app_badge_bridge.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <utility>

#include "support/json_limits.h"

namespace orvel {

namespace {

using nlohmann::json;

std::unexpected<Error> invalid_count(std::string_view why) {
  return fail("invalid badge: the count " + std::string(why));
}

}  // namespace

Result<AppBadge> decode_app_badge_arguments(std::string_view payload_json) {
  if (auto within = check_json_limits(payload_json); !within) {
    return std::unexpected(within.error());
  }
  const json value = json::parse(payload_json, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    return fail("invalid badge: not valid JSON");
  }
  if (!value.is_object()) {
    return fail("invalid badge: expected an object");
  }
  const auto count = value.find("count");
  if (count == value.end()) {
    return AppBadge::mark();
  }
  // A page writes a whole number as digits; a fraction, an exponent, text, null (what NaN
  // and Infinity become in JSON) and the rest are no count.
  if (count->is_number_unsigned()) {
    const auto n = count->get<std::uint64_t>();
    if (n > kMaxBadgeCount) {
      return invalid_count("is too large");
    }
    return AppBadge::counting(n);
  }
  if (count->is_number_integer()) {
    // Read as signed only when written with a minus sign: "-0" is still zero.
    if (count->get<std::int64_t>() == 0) {
      return AppBadge::none();
    }
    return invalid_count("is negative");
  }
  return invalid_count("must be a whole number");
}

CommandHandler make_set_app_badge_handler(AppBadgeSetter set) {
  return [set = std::move(set)](const AppHandle& app,
                                const PageCommand& command) -> Result<std::string> {
    auto badge = decode_app_badge_arguments(command.payload_json);
    if (!badge) {
      return std::unexpected(badge.error());
    }
    set(app, *badge);
    return "null";
  };
}

void register_app_badge_commands(const AppHandle& app) {
  app.register_command(SET_APP_BADGE_COMMAND, make_set_app_badge_handler([](const AppHandle& handle,
                                                                            const AppBadge& badge) {
                         handle.set_app_badge(badge);
                       }));
}

}  // namespace orvel
