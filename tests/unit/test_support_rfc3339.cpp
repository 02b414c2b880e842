/*
 * Checks the date-time parser through what it stores and through its full error texts. An accepted
 * text becomes seconds since 1970 in UTC, a nanosecond part and the offset it was written with,
 * and the original text is kept beside them. A refused text yields a message that quotes it and
 * names the fault.
 */
#include "support/rfc3339.h"

#include <gtest/gtest.h>

namespace orvel {
namespace {

struct ValidCase {
  const char* text;
  std::int64_t unix_seconds;
  std::uint32_t nanosecond;
  // Minutes east of UTC, so negative to the west: -05:30 is -(5 * 60 + 30) = -330.
  int offset_minutes;
};

TEST(Rfc3339, AcceptsDateTimes) {
  // The offset is taken off to reach UTC: 14:30:45+02:00 is 12:30:45Z, the same second as the
  // plain form. A short fraction is filled up, .5 to 500000000, and digits after the ninth are cut
  // without rounding. A leap second counts as the second before it, so 23:59:60 gives 1483228799,
  // one less than the midnight that follows.
  const ValidCase cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2024-02-29T12:30:45Z", 1709209845, 0, 0},
      {"2024-02-29t12:30:45z", 1709209845, 0, 0},
      {"2024-02-29 12:30:45Z", 1709209845, 0, 0},
      {"2024-02-29T14:30:45+02:00", 1709209845, 0, 120},
      {"2024-02-29T07:00:45-05:30", 1709209845, 0, -330},
      {"2024-02-29T12:30:45.5Z", 1709209845, 500000000, 0},
      {"2024-02-29T12:30:45.123456789123Z", 1709209845, 123456789, 0},
      {"2016-12-31T23:59:60Z", 1483228799, 0, 0},
      {"2017-01-01T00:59:60+01:00", 1483228799, 0, 60},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
  };
  for (const auto& c : cases) {
    auto dt = parse_rfc3339(c.text);
    ASSERT_TRUE(dt) << c.text << ": " << dt.error().message;
    EXPECT_EQ(dt->unix_seconds(), c.unix_seconds) << c.text;
    EXPECT_EQ(dt->nanosecond, c.nanosecond) << c.text;
    EXPECT_EQ(dt->offset_minutes, c.offset_minutes) << c.text;
    // The text stays as written, with its lower-case t and z or the space.
    EXPECT_EQ(dt->text, c.text);
  }
}

struct InvalidCase {
  const char* text;
  const char* error;
};

TEST(Rfc3339, RefusesWithDescription) {
  // Offsets in the messages count from 0, so the end of a 19-character text is offset 19. 2000 was
  // a leap year because 400 divides it, 1900 was not. The leap second is checked in UTC: 12:59:60Z
  // is refused, while 00:59:60+01:00 passes above because it is 23:59:60 UTC.
  const InvalidCase cases[] = {
      {"",
       "invalid RFC 3339 date-time ``: expected 4 digits of the year at offset 0, found the "
       "end of the text"},
      {"2024-02-30T00:00:00Z",
       "invalid RFC 3339 date-time `2024-02-30T00:00:00Z`: the day 30 "
       "does not exist in 2024-02"},
      {"2023-02-29T00:00:00Z",
       "invalid RFC 3339 date-time `2023-02-29T00:00:00Z`: the day 29 "
       "does not exist in 2023-02"},
      {"1900-02-29T00:00:00Z",
       "invalid RFC 3339 date-time `1900-02-29T00:00:00Z`: the day 29 "
       "does not exist in 1900-02"},
      {"2024-13-01T00:00:00Z",
       "invalid RFC 3339 date-time `2024-13-01T00:00:00Z`: the month 13 "
       "is out of range (1 to 12)"},
      {"2024-01-01T24:00:00Z",
       "invalid RFC 3339 date-time `2024-01-01T24:00:00Z`: the hour 24 "
       "is out of range (0 to 23)"},
      {"2024-01-01T12:00:00",
       "invalid RFC 3339 date-time `2024-01-01T12:00:00`: expected `Z` or "
       "an offset such as `+01:00` at offset 19, found the end of the "
       "text"},
      {"2024-01-01",
       "invalid RFC 3339 date-time `2024-01-01`: expected `T` between date and "
       "time at offset 10, found the end of the text"},
      {"2024-01-01T12:00Z",
       "invalid RFC 3339 date-time `2024-01-01T12:00Z`: expected `:` after "
       "the minute at offset 16, found `Z`"},
      {"2024-01-01T12:00:00.Z",
       "invalid RFC 3339 date-time `2024-01-01T12:00:00.Z`: expected a "
       "digit of the fraction of a second at offset 20, found `Z`"},
      {"2024-01-01T12:00:00+0100",
       "invalid RFC 3339 date-time `2024-01-01T12:00:00+0100`: "
       "expected `:` in the offset at offset 22, found `0`"},
      {"2024-01-01T12:00:00+24:00",
       "invalid RFC 3339 date-time `2024-01-01T12:00:00+24:00`: "
       "the offset hour 24 is out of range (0 to 23)"},
      {"2024-01-01T12:00:00Z ",
       "invalid RFC 3339 date-time `2024-01-01T12:00:00Z `: expected "
       "the end of the text at offset 20, found ` `"},
      {"2024-01-01T12:59:60Z",
       "invalid RFC 3339 date-time `2024-01-01T12:59:60Z`: a leap "
       "second is only possible at 23:59:60 UTC"},
      {"24-01-01T12:00:00Z",
       "invalid RFC 3339 date-time `24-01-01T12:00:00Z`: expected 4 "
       "digits of the year at offset 2, found `-`"},
  };
  for (const auto& c : cases) {
    auto dt = parse_rfc3339(c.text);
    ASSERT_FALSE(dt) << c.text;
    // The whole text is compared, so any change of wording in the parser must be made here too.
    EXPECT_EQ(dt.error().message, c.error);
  }
}

}  // namespace
}  // namespace orvel
