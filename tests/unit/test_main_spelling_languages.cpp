// Which installed dictionaries the spell checker gets for the user's locale variables.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/spelling_languages.h"

namespace orvel {
namespace {

// The four locale texts are given by position: LANGUAGE, LC_ALL, LC_MESSAGES, LANG. An empty text
// stands for a variable that gives nothing.
struct Case {
  const char* what;
  LocaleVariables locale;
  std::vector<std::string> dictionaries;
  std::vector<std::string> expected;
};

// German has several territories including its home one, English has two but no plain entry,
// French has only the plain entry and Portuguese a single territory. The cases below lean on these
// gaps, so adding a dictionary here can change their results.
const std::vector<std::string> kSome = {"de_AT", "de_CH", "de_DE", "en_GB", "en_US", "fr", "pt_BR"};

TEST(SpellingLanguages, FollowTheLocaleVariables) {
  // A bare "de" gives de_DE, where the territory repeats the language code. There is no en_EN, so
  // "en" takes en_GB, the first English entry in the list. fr_CA falls back to fr, but en_AU gives
  // nothing because no plain "en" is installed.
  const std::vector<Case> cases = {
      {"LANG alone, codeset dropped", {"", "", "", "en_US.UTF-8"}, kSome, {"en_US"}},
      {"modifier dropped", {"", "", "", "de_DE.UTF-8@euro"}, kSome, {"de_DE"}},
      {"LANGUAGE first, in its order, then the locale",
       {"de_CH:en_GB", "", "", "en_US.UTF-8"},
       kSome,
       {"de_CH", "en_GB", "en_US"}},
      {"LC_MESSAGES before LANG",
       {"", "", "pt_BR.UTF-8", "en_US.UTF-8"},
       kSome,
       {"pt_BR", "en_US"}},
      {"LC_ALL overrides LC_MESSAGES and LANG",
       {"", "de_AT.UTF-8", "pt_BR", "en_US"},
       kSome,
       {"de_AT"}},
      {"LANGUAGE still comes before LC_ALL",
       {"en_GB", "de_AT.UTF-8", "", ""},
       kSome,
       {"en_GB", "de_AT"}},
      {"each dictionary once", {"en_US:en_US.UTF-8", "", "en_US", "en_US.UTF-8"}, kSome, {"en_US"}},
      {"C and POSIX name no language", {"", "", "POSIX", "C.UTF-8"}, kSome, {}},
      {"nothing set", {"", "", "", ""}, kSome, {}},
      {"a language without a dictionary is left out",
       {"sv_FI:en_GB", "", "", "nl_NL.UTF-8"},
       kSome,
       {"en_GB"}},
      {"a territory without a dictionary takes the plain language",
       {"", "", "", "fr_CA.UTF-8"},
       kSome,
       {"fr"}},
      {"a territory never takes another territory's dictionary",
       {"", "", "", "en_AU.UTF-8"},
       kSome,
       {}},
      {"a bare language takes its home territory", {"de", "", "", ""}, kSome, {"de_DE"}},
      {"a bare language without a home territory takes the first of it",
       {"en:pt", "", "", ""},
       kSome,
       {"en_GB", "pt_BR"}},
      {"a bare language takes its plain dictionary first",
       {"fr", "", "", ""},
       {"fr", "fr_FR"},
       {"fr"}},
      {"hyphenated tags read like underscores", {"en-GB", "", "", ""}, kSome, {"en_GB"}},
      {"empty entries in LANGUAGE are skipped", {":en_US::", "", "", ""}, kSome, {"en_US"}},
      {"no dictionaries at all", {"en_US", "", "", "en_US.UTF-8"}, {}, {}},
      {"text that is no locale name", {"../../etc", "", "", "1234"}, kSome, {}},
  };
  for (const Case& c : cases) {
    // Adds the case's description to a failure message, since the loop goes on after a failed
    // comparison.
    SCOPED_TRACE(c.what);
    // Whole vectors are compared, so the order of preference counts as well as the choice.
    EXPECT_EQ(spelling_languages(c.locale, c.dictionaries), c.expected);
  }
}

}  // namespace
}  // namespace orvel
