/*
 * Parses an RFC 3339 date-time into its fields and converts those to Unix seconds. Reader walks
 * the text once from left to right, and its errors carry the offset where reading stopped.
 * parse_rfc3339() first settles the syntax and the offset from UTC, then checks the ranges of the
 * date and time, and only then fills those fields. unix_seconds() relies on these ranges and does
 * not check them again.
 */
#include "support/rfc3339.h"

#include <string>

namespace orvel {
namespace {

// By these rules 2000 and 2024 are leap years, 1900 is not.
bool is_leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must already be known to lie in 1 to 12, since it indexes the table.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(int y, int m, int d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last in its year.
  y -= m <= 2 ? 1 : 0;
  // Division truncates toward zero, so negative years are shifted by 399 to round down: January of
  // year 0 becomes year -1, which is in era -1 with yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // The term (153 * n + 2) / 5 gives the days before the nth month after March: 0 for March, 31
  // for April, 306 for January.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, yoe 369, doy 306
  // and doe 135080, and 584388 + 135080 - 719468 is 0.
  return era * 146097 + doe - 719468;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  std::size_t offset() const { return pos_; }
  bool at_end() const { return pos_ >= text_.size(); }
  // The end of the text reads as '\0', the same as a real NUL byte, so at_end() is what tells the
  // two apart.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  void skip() { ++pos_; }

  Result<int> digits(int count, const char* what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      // The position stops at the character that does not fit, so "202x" is reported at offset 3
      // and not at the start of the year.
      if (at_end() || text_[pos_] < '0' || text_[pos_] > '9') {
        return fail(unexpected(std::string("expected ") + std::to_string(count) +
                               " digits of the " + what));
      }
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    return value;
  }

  Result<void> expect(char wanted, const char* what) {
    if (peek() != wanted || at_end()) {
      return fail(unexpected(std::string("expected `") + wanted + "` " + what));
    }
    ++pos_;
    return {};
  }

  // Describes what stands at the current offset, for the error texts.
  std::string unexpected(const std::string& expectation) const {
    std::string found = at_end() ? "the end of the text" : "`" + std::string(1, text_[pos_]) + "`";
    return expectation + " at offset " + std::to_string(pos_) + ", found " + found;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string range_error(const char* what, int value, int low, int high) {
  return std::string("the ") + what + " " + std::to_string(value) + " is out of range (" +
         std::to_string(low) + " to " + std::to_string(high) + ")";
}

}  // namespace

std::int64_t DateTime::unix_seconds() const {
  // 23:59:60 therefore gives the same value as 23:59:59.
  const int s = second == 60 ? 59 : second;
  // The offset is local time minus UTC, so it is subtracted: 01:00:00+01:00 on 1970-01-01 is 3600
  // - 3600 = 0. The nanoseconds play no part.
  return days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + s -
         static_cast<std::int64_t>(offset_minutes) * 60;
}

Result<DateTime> parse_rfc3339(std::string_view text) {
  Reader r(text);
  DateTime dt;
  dt.text = std::string(text);
  auto wrap = [&](const std::string& message) {
    return fail("invalid RFC 3339 date-time `" + std::string(text) + "`: " + message);
  };
// Declares `var` as the Result of the read and leaves parse_rfc3339() with the wrapped message if
// it failed. It expands to two statements, so it cannot be the body of an if without braces.
#define ORVEL_TRY(var, expr)          \
  auto var = (expr);                  \
  if (!var) {                         \
    return wrap(var.error().message); \
  }
  ORVEL_TRY(year, r.digits(4, "year"));
  ORVEL_TRY(dash1, r.expect('-', "after the year"));
  ORVEL_TRY(month, r.digits(2, "month"));
  ORVEL_TRY(dash2, r.expect('-', "after the month"));
  ORVEL_TRY(day, r.digits(2, "day"));
  if (r.peek() != 'T' && r.peek() != 't' && r.peek() != ' ') {
    return wrap(r.unexpected("expected `T` between date and time"));
  }
  r.skip();
  ORVEL_TRY(hour, r.digits(2, "hour"));
  ORVEL_TRY(colon1, r.expect(':', "after the hour"));
  ORVEL_TRY(minute, r.digits(2, "minute"));
  ORVEL_TRY(colon2, r.expect(':', "after the minute"));
  ORVEL_TRY(second, r.digits(2, "second"));
  if (r.peek() == '.' && !r.at_end()) {
    r.skip();
    if (r.peek() < '0' || r.peek() > '9' || r.at_end()) {
      return wrap(r.unexpected("expected a digit of the fraction of a second"));
    }
    int place = 0;
    while (!r.at_end() && r.peek() >= '0' && r.peek() <= '9') {
      // Nine digits fill the nanoseconds; further ones are still consumed, so that the offset is
      // found after them.
      if (place < 9) {
        dt.nanosecond = dt.nanosecond * 10 + static_cast<std::uint32_t>(r.peek() - '0');
      }
      ++place;
      r.skip();
    }
    // Short fractions are scaled up: ".5" leaves 5 with one place used, and eight more factors of
    // ten make 500000000.
    for (; place < 9; ++place) {
      dt.nanosecond *= 10;
    }
  }
  if (r.peek() == 'Z' || r.peek() == 'z') {
    r.skip();
  } else if (r.peek() == '+' || r.peek() == '-') {
    const int sign = r.peek() == '-' ? -1 : 1;
    r.skip();
    ORVEL_TRY(off_hour, r.digits(2, "offset hour"));
    ORVEL_TRY(colon3, r.expect(':', "in the offset"));
    ORVEL_TRY(off_minute, r.digits(2, "offset minute"));
    if (*off_hour > 23) {
      return wrap(range_error("offset hour", *off_hour, 0, 23));
    }
    if (*off_minute > 59) {
      return wrap(range_error("offset minute", *off_minute, 0, 59));
    }
    // The sign applies to the whole sum, so "-00:30" gives -30 although its hour is zero.
    dt.offset_minutes = sign * (*off_hour * 60 + *off_minute);
  } else {
    return wrap(r.unexpected("expected `Z` or an offset such as `+01:00`"));
  }
  if (!r.at_end()) {
    return wrap(r.unexpected("expected the end of the text"));
  }
#undef ORVEL_TRY

  if (*month < 1 || *month > 12) {
    return wrap(range_error("month", *month, 1, 12));
  }
  // The month is checked before this because days_in_month() uses it as an index.
  if (*day < 1 || *day > days_in_month(*year, *month)) {
    return wrap("the day " + std::to_string(*day) + " does not exist in " + std::to_string(*year) +
                "-" + (*month < 10 ? "0" : "") + std::to_string(*month));
  }
  if (*hour > 23) {
    return wrap(range_error("hour", *hour, 0, 23));
  }
  if (*minute > 59) {
    return wrap(range_error("minute", *minute, 0, 59));
  }
  if (*second > 60) {
    return wrap(range_error("second", *second, 0, 60));
  }
  dt.year = *year;
  dt.month = *month;
  dt.day = *day;
  dt.hour = *hour;
  dt.minute = *minute;
  dt.second = *second;
  if (dt.second == 60) {
    // Leap seconds are inserted at the end of a UTC day only.
    const int utc_minutes = ((dt.hour * 60 + dt.minute - dt.offset_minutes) % 1440 + 1440) % 1440;
    // The remainder of a negative number is negative in C++, hence the added 1440 above.
    // 00:59:60+01:00 gives 59 - 60 = -1, which becomes 1439, or 23:59, and is accepted.
    if (utc_minutes != 23 * 60 + 59) {
      return wrap("a leap second is only possible at 23:59:60 UTC");
    }
  }
  return dt;
}

}  // namespace orvel
