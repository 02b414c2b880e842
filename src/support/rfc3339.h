#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace orvel {

// An RFC 3339 date-time as written, with its offset from UTC.
struct DateTime {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;  // 60 only for a leap second
  std::uint32_t nanosecond = 0;
  int offset_minutes = 0;  // local time minus UTC
  std::string text;        // the text it was parsed from

  // Seconds since 1970-01-01T00:00:00Z; a leap second counts as the second before it.
  std::int64_t unix_seconds() const;
};

// Parses an RFC 3339 "date-time" (section 5.6). "T" and "Z" may be lower case, and a space may
// separate date and time as the RFC's note allows. Fractions beyond nanoseconds are truncated.
// A leap second (second 60) is accepted only where it can occur: 23:59:60 in UTC.
Result<DateTime> parse_rfc3339(std::string_view text);

}  // namespace orvel
