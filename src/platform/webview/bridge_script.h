#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The name under which the page reaches the native command channel
// (window.webkit.messageHandlers.<name>).
inline constexpr const char* kBridgeChannelName = "orvel";

// The function the bridge installs on the top page's window.
inline constexpr const char* kBridgeFunctionName = "__orvel_invoke";

// `text` as a single-quoted JavaScript string literal, quotes included. Nothing in `text` can
// end the literal early or carry a line break, a NUL or a script-closing tag into the script.
std::string javascript_string_literal(std::string_view text);

// The page side of the command channel: a script for the top frame, run before the page's own,
// that installs the invoke function with `token` held in its closure.
std::string bridge_script(std::string_view token);

}  // namespace orvel
