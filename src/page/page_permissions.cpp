#include "page/page_permissions.h"

#include <string>
#include <utility>

#include "platform/webview/page_commands.h"

namespace orvel {

namespace {

bool context_matches(const GrantContext& grant, const PageContext& page) {
  if (std::holds_alternative<LocalContext>(grant)) {
    return page.local;
  }
  // The URL is the page's at the time of the call, so a page that navigated away from the
  // granted origin loses its grants at once.
  return !page.local && std::get<RemoteContext>(grant).pattern.matches(page.url);
}

bool any_glob_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const std::string& pattern : patterns) {
    if (label_glob_matches(pattern, label)) {
      return true;
    }
  }
  return false;
}

std::unexpected<Error> refuse(const PageCommand& command) {
  return fail(refusal_text(command.name));
}

}  // namespace

bool label_glob_matches(std::string_view pattern, std::string_view label) {
  // Greedy matching that backtracks only to the last "*": linear enough for label lengths.
  std::size_t p = 0;
  std::size_t l = 0;
  std::size_t star = std::string_view::npos;
  std::size_t star_label = 0;
  while (l < label.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == label[l])) {
      ++p;
      ++l;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_label = l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++star_label;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

Result<std::vector<CommandGrant>> check_page_command(const PermissionTables& tables,
                                                     const PageCommand& command) {
  // Application commands have bare names. They are checked only because the catalogue holds
  // the application's own manifest; without it they would pass unchecked.
  if (!command.name.starts_with("plugin:") && !tables.app_manifest_present) {
    return std::vector<CommandGrant>{};
  }
  // There is no exempt command: the toolkit layer has no internal channel-data command that
  // would need to bypass the check.

  if (const auto denied = tables.denials.find(command.name); denied != tables.denials.end()) {
    // Denials do not look at window or web-view labels.
    for (const CommandGrant& denial : denied->second) {
      if (context_matches(denial.context, command.context)) {
        return refuse(command);
      }
    }
  }

  const auto granted = tables.grants.find(command.name);
  if (granted == tables.grants.end()) {
    return refuse(command);
  }
  std::vector<CommandGrant> matching;
  for (const CommandGrant& grant : granted->second) {
    if (!context_matches(grant.context, command.context)) {
      continue;
    }
    if (any_glob_matches(grant.webviews, command.webview_label) ||
        any_glob_matches(grant.windows, command.window_label)) {
      matching.push_back(grant);
    }
  }
  if (matching.empty()) {
    return refuse(command);
  }
  return matching;
}

CommandChecker make_page_command_checker(const PermissionTables& tables) {
  return [&tables](const PageCommand& command) -> Result<void> {
    auto checked = check_page_command(tables, command);
    if (!checked) {
      return std::unexpected(checked.error());
    }
    return {};
  };
}

}  // namespace orvel
