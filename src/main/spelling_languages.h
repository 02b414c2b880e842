#pragma once

#include <string>
#include <vector>

namespace orvel {

// The locale variables that say which languages the user reads and writes, as found in the
// environment; an unset variable is empty.
struct LocaleVariables {
  std::string language;  // LANGUAGE: a colon-separated list, most preferred first
  std::string lc_all;
  std::string lc_messages;
  std::string lang;
};

LocaleVariables locale_variables_from_environment();

// The spelling dictionaries to check in, in the user's order of preference: for every language
// named by LANGUAGE, then by the locale (LC_ALL, or else LC_MESSAGES and LANG), the installed
// dictionary that fits it. A name with a territory ("de_AT") takes that dictionary or else the
// language's plain one ("de"); a bare language ("de") takes its plain dictionary, or else its
// home territory's ("de_DE"), or else the first of that language. Names without a language
// (C, POSIX) and languages without a dictionary are left out; each dictionary appears once.
std::vector<std::string> spelling_languages(const LocaleVariables& locale,
                                            const std::vector<std::string>& dictionaries);

}  // namespace orvel
