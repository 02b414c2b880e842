#pragma once

#include <string_view>
#include <vector>

#include "config/permissions.h"
#include "platform/toolkit/page_command.h"
#include "support/error.h"

namespace orvel {

// Matches a window or web-view label against a glob where "*" stands for any run of
// characters and "?" for one character; everything else matches only itself.
bool label_glob_matches(std::string_view pattern, std::string_view label);

// Decides whether a page may run a command. On success the grants that let it through; on
// refusal the error text the page's promise rejects with.
Result<std::vector<CommandGrant>> check_page_command(const PermissionTables& tables,
                                                     const PageCommand& command);

// The checker the application installs for every page command. It holds a reference to
// `tables`, which must outlive it (start-up keeps the configuration for the whole process).
CommandChecker make_page_command_checker(const PermissionTables& tables);

}  // namespace orvel
