#include "platform/webview/bridge_script.h"

#include <cstdio>

namespace orvel {
namespace {

// The page side of the command channel, in the top frame only. It offers one function, hidden
// from enumeration, that sends a named command and returns a promise for the native answer;
// a refusal or failure rejects it with the native side's text itself. The channel token lives
// only in this closure: the native side hears messages that carry it and no others, so an
// embedded frame that reaches the channel directly is refused.
constexpr std::string_view kBridgeScript = R"js((function () {
  var handler = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.orvel;
  if (!handler) { return; }
  var post = handler.postMessage.bind(handler);
  var stringify = JSON.stringify;
  var parse = JSON.parse;
  var text = String;
  var token = @CHANNEL_TOKEN@;
  function reason(error) {
    return error && error.message !== undefined ? text(error.message) : text(error);
  }
  Object.defineProperty(window, '__orvel_invoke', {
    value: function (command, args) {
      var payload;
      try {
        payload = stringify(args === undefined ? {} : args);
      } catch (e) {
        return Promise.reject(reason(e));
      }
      return post({ cmd: text(command), payload: payload, token: token }).then(function (answer) {
        return answer === undefined ? null : parse(answer);
      }, function (error) {
        throw reason(error);
      });
    },
    enumerable: false, writable: false, configurable: false
  });
})();
)js";

constexpr std::string_view kTokenPlaceholder = "@CHANNEL_TOKEN@";

}  // namespace

std::string javascript_string_literal(std::string_view text) {
  std::string literal = "'";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    // U+2028 and U+2029 ended a string literal in engines before 2019.
    if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
      literal += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    if (c == '\'' || c == '\\') {
      literal += '\\';
      literal += c;
    } else if (byte < 0x20 || byte == 0x7f || c == '<' || c == '>') {
      // Control characters would end the line or the C string the script travels in; angle
      // brackets are escaped so that no "</script>" can appear should the script be inlined.
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
      literal += escaped;
    } else {
      literal += c;
    }
  }
  literal += '\'';
  return literal;
}

std::string bridge_script(std::string_view token) {
  std::string script(kBridgeScript);
  script.replace(script.find(kTokenPlaceholder), kTokenPlaceholder.size(),
                 javascript_string_literal(token));
  return script;
}

}  // namespace orvel
