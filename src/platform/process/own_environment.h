#pragma once

#include <string>
#include <vector>

namespace orvel {

// Environment variables Orvel sets for its own toolkit (how to draw, for one). Programs that
// Orvel starts, such as the user's browser, get the environment Orvel was started with, not
// these choices.

// Sets `name` to `value` unless the user has set it already; returns whether it did. Call only
// before other threads start: the environment is not safe to change while they may read it.
bool set_own_variable(const char* name, const char* value);

// The environment as Orvel was started: the current one without the variables that
// set_own_variable added. Entries are "NAME=value".
std::vector<std::string> inherited_environment();

}  // namespace orvel
