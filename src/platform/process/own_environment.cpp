/*
 * Remembers which environment variables this process added to itself, so that children can be
 * given an environment without them. set_own_variable records a name in a static list guarded by a
 * mutex, and inherited_environment copies environ without the listed names.
 */
#include "platform/process/own_environment.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

extern char** environ;

namespace orvel {
namespace {

std::mutex& names_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<std::string>& own_names() {
  static std::vector<std::string> names;
  return names;
}

}  // namespace

bool set_own_variable(const char* name, const char* value) {
  // Checked first because setenv without overwriting also returns 0 when the variable exists, and
  // the user's own value would then be recorded here and withheld from children.
  if (std::getenv(name) != nullptr) {
    return false;
  }
  if (setenv(name, value, 0) != 0) {
    return false;
  }
  std::lock_guard lock(names_mutex());
  own_names().emplace_back(name);
  return true;
}

std::vector<std::string> inherited_environment() {
  std::vector<std::string> names;
  {
    std::lock_guard lock(names_mutex());
    names = own_names();
  }
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // For "LANG=C" this is "LANG"; an entry without '=' is taken whole.
    const std::string_view name = text.substr(0, text.find('='));
    bool own = false;
    for (const std::string& candidate : names) {
      own = own || candidate == name;
    }
    if (!own) {
      entries.emplace_back(text);
    }
  }
  return entries;
}

}  // namespace orvel
