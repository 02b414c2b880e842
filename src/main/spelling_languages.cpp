/*
 * Turns locale variables into the list of installed spelling dictionaries to check in.
 * spelling_languages gathers the locale names in order of preference, reduces each to a tag with
 * language_tag and matches it through dictionary_for; a name that fails either step drops out. The
 * environment is read separately, so the selection works on whatever values it is passed.
 */
#include "main/spelling_languages.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string_view>

namespace orvel {
namespace {

std::string variable(const char* name) {
  // getenv returns null for an unset variable, and a std::string must not be built from null.
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

// "de_AT.UTF-8@euro" -> "de_AT"; "en-GB" -> "en_GB"; nothing for C, POSIX and empty names.
std::optional<std::string> language_tag(std::string_view name) {
  name = name.substr(0, name.find_first_of(".@"));
  if (name.empty() || name == "C" || name == "POSIX") return std::nullopt;
  std::string tag(name);
  std::replace(tag.begin(), tag.end(), '-', '_');
  const std::string_view language = std::string_view(tag).substr(0, tag.find('_'));
  // The empty check is needed because all_of is true for an empty range: "_AT" would otherwise
  // pass as a tag without a language.
  if (language.empty() || !std::all_of(language.begin(), language.end(),
                                       [](unsigned char c) { return std::isalpha(c); })) {
    return std::nullopt;
  }
  return tag;
}

std::string_view language_of(std::string_view tag) { return tag.substr(0, tag.find('_')); }

bool installed(const std::vector<std::string>& dictionaries, std::string_view tag) {
  return std::find(dictionaries.begin(), dictionaries.end(), tag) != dictionaries.end();
}

std::optional<std::string> dictionary_for(std::string_view tag,
                                          const std::vector<std::string>& dictionaries) {
  const std::string language(language_of(tag));
  if (installed(dictionaries, tag)) return std::string(tag);
  if (tag != language) {
    // A territory of its own without a dictionary: the language's plain one still fits.
    if (installed(dictionaries, language)) return language;
    return std::nullopt;
  }
  // The guess doubles the language code: "de" gives "de_DE", but "en" gives "en_EN", which
  // normally matches nothing and falls through to the search below.
  std::string home = language + "_";
  for (char c : language) home += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (installed(dictionaries, home)) return home;
  std::vector<std::string> same_language;
  for (const std::string& dictionary : dictionaries) {
    if (language_of(dictionary) == language) same_language.push_back(dictionary);
  }
  if (same_language.empty()) return std::nullopt;
  // The smallest name wins, so the result does not depend on the order of the dictionaries: en_US
  // and en_GB give en_GB.
  return *std::min_element(same_language.begin(), same_language.end());
}

}  // namespace

LocaleVariables locale_variables_from_environment() {
  return {variable("LANGUAGE"), variable("LC_ALL"), variable("LC_MESSAGES"), variable("LANG")};
}

std::vector<std::string> spelling_languages(const LocaleVariables& locale,
                                            const std::vector<std::string>& dictionaries) {
  std::vector<std::string> names;
  std::string_view list = locale.language;
  // Empty items, as in "de::en", are kept here and dropped later by language_tag.
  while (!list.empty()) {
    const std::size_t colon = list.find(':');
    names.emplace_back(list.substr(0, colon));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  // LC_ALL overrides the other two for the whole locale, as the C library reads them.
  if (!locale.lc_all.empty()) {
    names.push_back(locale.lc_all);
  } else {
    names.push_back(locale.lc_messages);
    names.push_back(locale.lang);
  }
  std::vector<std::string> chosen;
  for (const std::string& name : names) {
    const std::optional<std::string> tag = language_tag(name);
    if (!tag) continue;
    const std::optional<std::string> dictionary = dictionary_for(*tag, dictionaries);
    // Different names can lead to one dictionary: de_AT and de_CH both give "de" when only that is
    // installed, and its first position counts.
    if (dictionary && !installed(chosen, *dictionary)) chosen.push_back(*dictionary);
  }
  return chosen;
}

}  // namespace orvel
