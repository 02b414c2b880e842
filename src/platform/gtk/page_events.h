#pragma once

// The page events, window keys and start-up size of a web view window. Only code in this
// folder sees it.

#include "platform/gtk/app_core.h"

namespace orvel {

// "CmdOrCtrl+Q" and the like to a GTK accelerator; empty when it cannot be read.
std::string parse_accelerator(const std::string& text);

// Connects the page events, the window's own keys and the new-window setting of `spec` to
// the window and web view of `record`, which create_webview_window has just built. A window
// created hidden is laid out at once, so its page starts with the window's real size.
void attach_page_events(AppCore& core, WindowRecord& record, const WindowSpec& spec);

}  // namespace orvel
