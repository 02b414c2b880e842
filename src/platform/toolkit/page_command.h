#pragma once

// A command a page sends to the program, with the context the toolkit vouches for, and the
// checker and handlers it passes through.

#include <cstdint>
#include <functional>
#include <string>

#include "support/error.h"

namespace orvel {

class AppHandle;

// The context of the page that sent a command, decided by the toolkit, never by the page.
struct PageContext {
  bool local = false;  // served from the toolkit's local page scheme
  std::string url;     // the page's current URL
};

struct PageCommand {
  std::string name;
  std::string window_label;
  std::string webview_label;
  PageContext context;
  std::string payload_json;  // the command's argument as JSON text
  // Which document of the web view sent it: every new top-level document (and a page
  // process that went away) gives the next number, so 0 is never a live one.
  std::uint64_t document = 0;
};

// Decides whether a page command may run; an error carries the refusal text.
using CommandChecker = std::function<Result<void>(const PageCommand&)>;
// Runs a permitted command; the answer is JSON text, an error rejects the page's promise.
using CommandHandler = std::function<Result<std::string>(const AppHandle&, const PageCommand&)>;

}  // namespace orvel
