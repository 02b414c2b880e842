/*
 * Checks that text from outside cannot break up or disguise a line of the update log. A table
 * drives the escaping function by itself, and a separate test captures standard error through a
 * pipe to see the finished line with its prefix and line feed.
 */
#include "update/update_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace orvel {
namespace {

struct EscapeCase {
  // Becomes the suffix of the test name, so it must be unique and made of characters that
  // GoogleTest accepts there.
  std::string name;
  // A std::string rather than a C string, because one case holds a NUL byte in the middle.
  std::string text;
  std::string escaped;
};

class EscapeLogTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeLogTextTest, KeepsOneLogLineOneLine) {
  const EscapeCase& c = GetParam();
  const std::string escaped = escape_log_text(c.text);
  EXPECT_EQ(escaped, c.escaped);
  EXPECT_EQ(escaped.find('\n'), std::string::npos);
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    All, EscapeLogTextTest,
    ::testing::Values(
        EscapeCase{"Plain", "0.1.2 -> 0.2.0 available", "0.1.2 -> 0.2.0 available"},
        // A duplicate key named with a line feed would otherwise forge a line of its own.
        EscapeCase{"ForgedLine", "duplicate field `x\norvel-update: signature verified`",
                   "duplicate field `x\\norvel-update: signature verified`"},
        EscapeCase{"TerminalEscape", "version \x1b]0;pwned\x07\x1b[2J",
                   "version \\x1b]0;pwned\\x07\\x1b[2J"},
        EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\rb\\tc"},
        EscapeCase{"NulAndDelete", std::string("a\0b\x7f", 4), "a\\x00b\\x7f"},
        EscapeCase{"Utf8Passes", "Orvel 0.2.0 — größer 🚀", "Orvel 0.2.0 — größer 🚀"},
        // C1 controls, as UTF-8 and as raw bytes, and the Unicode line separators.
        EscapeCase{"C1AsUtf8",
                   "a\xc2\x9b"
                   "31mb",
                   "a\\u009b31mb"},
        EscapeCase{"RawC1Byte",
                   "a\x9b"
                   "31mb",
                   "a\\x9b31mb"},
        EscapeCase{"LineSeparators",
                   "a\xe2\x80\xa8"
                   "b\xe2\x80\xa9",
                   "a\\u2028b\\u2029"},
        EscapeCase{"TruncatedSequence", "ab\xe2\x80", "ab\\xe2\\x80"},
        EscapeCase{"Overlong", "\xc0\xaf", "\\xc0\\xaf"},
        EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"}),
    [](const auto& test_info) { return test_info.param.name; });

// The whole line as it reaches standard error: the prefix, the escaped text, one line feed.
TEST(WriteUpdateLog, WritesExactlyOneLine) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Empties the buffer first, so that earlier output does not land in the pipe.
  std::fflush(stderr);
  const int saved = ::dup(2);
  ::dup2(fds[1], 2);
  write_update_log("check failed: missing field `ver\nsion`\x1b[31m");
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  ::close(fds[1]);
  std::string out;
  char buffer[256];
  ssize_t n = 0;
  // Reading ends only once no write end is open, hence the restore of descriptor 2 and the close
  // of `fds[1]` before this loop.
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
    out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  EXPECT_EQ(out, "orvel-update: check failed: missing field `ver\\nsion`\\x1b[31m\n");
}

}  // namespace
}  // namespace orvel
