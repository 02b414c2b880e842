// The page side of the command channel as text: the token must reach the script as exactly the
// string it is, whatever characters it holds, and the script must keep its shape around it.

#include "platform/webview/bridge_script.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace orvel {
namespace {

// Reads the single-quoted JavaScript string literal at the start of `text` the way a script
// engine would, for the escapes the bridge writes. Returns the value and how many characters
// the literal took, or nothing when it is not one well-formed literal on one line.
struct Literal {
  std::string value;
  std::size_t length = 0;
};

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<Literal> read_literal(std::string_view text) {
  if (text.empty() || text[0] != '\'') return std::nullopt;
  Literal literal;
  std::size_t i = 1;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      literal.length = i + 1;
      return literal;
    }
    if (c == '\n' || c == '\r' || c == '\0') return std::nullopt;  // would end the literal
    if (c != '\\') {
      literal.value += c;
      ++i;
      continue;
    }
    if (i + 1 >= text.size()) return std::nullopt;
    const char escaped = text[i + 1];
    if (escaped == '\'' || escaped == '\\') {
      literal.value += escaped;
      i += 2;
    } else if (escaped == 'x' && i + 3 < text.size() && hex_digit(text[i + 2]) >= 0 &&
               hex_digit(text[i + 3]) >= 0) {
      literal.value += static_cast<char>(hex_digit(text[i + 2]) * 16 + hex_digit(text[i + 3]));
      i += 4;
    } else if (text.substr(i + 1, 5) == "u2028" || text.substr(i + 1, 5) == "u2029") {
      literal.value += text[i + 5] == '8' ? "\xe2\x80\xa8" : "\xe2\x80\xa9";
      i += 6;
    } else {
      return std::nullopt;  // an escape the bridge never writes
    }
  }
  return std::nullopt;
}

std::size_t count(std::string_view haystack, std::string_view needle) {
  std::size_t found = 0;
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++found;
  }
  return found;
}

// Brackets outside string literals, with the literals skipped as the engine would read them.
bool brackets_balance(std::string_view script) {
  int round = 0;
  int curly = 0;
  for (std::size_t i = 0; i < script.size(); ++i) {
    const char c = script[i];
    if (c == '\'') {
      std::optional<Literal> literal = read_literal(script.substr(i));
      if (!literal) return false;
      i += literal->length - 1;
      continue;
    }
    round += c == '(' ? 1 : c == ')' ? -1 : 0;
    curly += c == '{' ? 1 : c == '}' ? -1 : 0;
    if (round < 0 || curly < 0) return false;
  }
  return round == 0 && curly == 0;
}

constexpr std::string_view kTokenStart = "var token = ";

struct TokenCase {
  const char* name;
  std::string token;
};

void PrintTo(const TokenCase& token_case, std::ostream* out) { *out << token_case.name; }

class BridgeToken : public ::testing::TestWithParam<TokenCase> {};

TEST_P(BridgeToken, ReachesTheScriptAsExactlyItself) {
  const std::string& token = GetParam().token;
  const std::string script = bridge_script(token);

  ASSERT_EQ(count(script, kTokenStart), 1u) << script;
  const std::size_t start = script.find(kTokenStart) + kTokenStart.size();
  std::optional<Literal> literal = read_literal(std::string_view(script).substr(start));
  ASSERT_TRUE(literal.has_value()) << script.substr(start, 80);
  EXPECT_EQ(literal->value, token);
  // The statement ends right after the literal: nothing of the token spilled out of it.
  EXPECT_EQ(script.substr(start + literal->length, 2), ";\n");
  EXPECT_EQ(script.find('\0'), std::string::npos);
  EXPECT_EQ(script.find("</"), std::string::npos);
  EXPECT_EQ(script.find("@CHANNEL_TOKEN@"), std::string::npos);
  EXPECT_TRUE(brackets_balance(script));
  // The token is written once, as the one literal read above; every use goes through the
  // variable.
  const bool plain = std::all_of(token.begin(), token.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0;
  });
  if (plain && token.size() >= 8) {
    EXPECT_EQ(count(script, token), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Tokens, BridgeToken,
                         ::testing::Values(TokenCase{"hex", "0123456789abcdef0123456789abcdef"},
                                           TokenCase{"empty", ""}, TokenCase{"quote", "ab'cd"},
                                           TokenCase{"breakout", "'; window.stolen = token; '"},
                                           TokenCase{"backslash_before_quote", "abc\\'; x = 1; //"},
                                           TokenCase{"trailing_backslash", "abc\\"},
                                           TokenCase{"newlines", "a\nb\rc"},
                                           TokenCase{"nul", std::string("a\0b", 3)},
                                           TokenCase{"closing_tag", "</script><b>"},
                                           TokenCase{"control", "\x01\x1f\x7f"},
                                           TokenCase{"utf8", "t\xc3\xa9st\xe2\x80\xa8"}),
                         [](const ::testing::TestParamInfo<TokenCase>& param) {
                           return std::string(param.param.name);
                         });

TEST(BridgeScript, IsOneExpressionThatInstallsTheInvokeFunctionOnce) {
  const std::string script = bridge_script("0123456789abcdef");
  // Run as a user script, it must be one self-contained call: nothing leaks into the page's
  // global scope but the function it defines.
  EXPECT_TRUE(script.starts_with("(function () {")) << script.substr(0, 40);
  EXPECT_TRUE(script.ends_with("})();\n"));
  EXPECT_EQ(
      count(script, "Object.defineProperty(window, '" + std::string(kBridgeFunctionName) + "'"),
      1u);
  // The function cannot be listed, replaced or redefined by the page.
  EXPECT_EQ(count(script, "enumerable: false, writable: false, configurable: false"), 1u);
  // It talks to the channel the native side listens on, and stops where there is none.
  EXPECT_EQ(count(script, "window.webkit.messageHandlers." + std::string(kBridgeChannelName) + ";"),
            1u);
  EXPECT_NE(script.find("if (!handler) { return; }"), std::string::npos);
  // Every message carries the token.
  EXPECT_NE(script.find("token: token"), std::string::npos);
}

struct LiteralCase {
  std::string text;
  std::string literal;
};

TEST(JavascriptStringLiteral, EscapesWhatWouldEndOrBreakTheLiteral) {
  const LiteralCase cases[] = {
      {"plain", "'plain'"},
      {"", "''"},
      {"it's", "'it\\'s'"},
      {"a\\b", "'a\\\\b'"},
      {"line\nbreak", "'line\\x0abreak'"},
      {std::string("\0", 1), "'\\x00'"},
      {"</script>", "'\\x3c/script\\x3e'"},
      {"\"double\"", "'\"double\"'"},
      // Line and paragraph separators ended a literal in older engines.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "'a\\u2028b\\u2029'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const LiteralCase& c : cases) {
    EXPECT_EQ(javascript_string_literal(c.text), c.literal) << c.text;
  }
}

}  // namespace
}  // namespace orvel
