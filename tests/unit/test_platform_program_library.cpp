/*
 * Checks the order of the places in which a launcher looks for its program library, and the
 * message for a library from another build. The places are asked for one index at a time and
 * gathered into a list, so that order and number are compared together. The build check compares
 * two tags and gives either nothing or the whole text to show. The functions are called with fixed
 * strings, so no library has to exist at these paths.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/program_library.h"

namespace orvel {
namespace {

// Asks for index 0, 1, 2 and so on until an empty path marks the end. The loop has no other bound,
// so program_library_candidate must return an empty path for some index.
std::vector<std::string> candidates(const std::string& executable) {
  std::vector<std::string> found;
  for (int index = 0;; ++index) {
    std::string path = program_library_candidate(executable, "liborvel-core.so", index);
    if (path.empty()) break;
    found.push_back(path);
  }
  return found;
}

TEST(ProgramLibrary, IsLookedForBesideTheExecutableThenInItsPrivateLibraryFolder) {
  // The paths are joined as text: the executable's file name is replaced, and ".." stays in the
  // second path unresolved.
  EXPECT_EQ(
      candidates("/opt/Orvel.app/Contents/MacOS/orvel"),
      (std::vector<std::string>{"/opt/Orvel.app/Contents/MacOS/liborvel-core.so",
                                "/opt/Orvel.app/Contents/MacOS/../lib/orvel/liborvel-core.so"}));
  EXPECT_EQ(candidates("/usr/bin/orvel"),
            (std::vector<std::string>{"/usr/bin/liborvel-core.so",
                                      "/usr/bin/../lib/orvel/liborvel-core.so"}));
}

TEST(ProgramLibrary, ALibraryOfAnotherBuildIsNamedWithBothBuilds) {
  const std::string path = "/usr/bin/../lib/orvel/liborvel-core.so";
  const std::string launcher = "orvel/0.1.2/0123456789abcdef";
  struct Case {
    // Null stands for a library that has no tag at all; it gets the same message as an empty tag.
    const char* library_tag;
    std::optional<std::string> mismatch;
  };
  const Case cases[] = {
      {"orvel/0.1.2/0123456789abcdef", std::nullopt},
      {"orvel/0.1.2/fedcba9876543210",
       "the program library /usr/bin/../lib/orvel/liborvel-core.so comes from build "
       "orvel/0.1.2/fedcba9876543210, this launcher from build orvel/0.1.2/0123456789abcdef"},
      // A prefix of the tag is another tag.
      {"orvel/0.1.2/0123456789abcde",
       "the program library /usr/bin/../lib/orvel/liborvel-core.so comes from build "
       "orvel/0.1.2/0123456789abcde, this launcher from build orvel/0.1.2/0123456789abcdef"},
      {"",
       "the program library /usr/bin/../lib/orvel/liborvel-core.so comes from an unknown build, "
       "for it has no build tag, this launcher from build orvel/0.1.2/0123456789abcdef"},
      {nullptr,
       "the program library /usr/bin/../lib/orvel/liborvel-core.so comes from an unknown build, "
       "for it has no build tag, this launcher from build orvel/0.1.2/0123456789abcdef"},
  };
  for (const Case& c : cases) {
    // A null pointer must not be streamed as a C string, so the failure message writes "(none)"
    // for it.
    EXPECT_EQ(build_mismatch(path, c.library_tag, launcher), c.mismatch)
        << (c.library_tag != nullptr ? c.library_tag : "(none)");
  }
}

TEST(ProgramLibrary, AProgramLinkedWholeNamesNoLibrary) {
  // This test program links the platform layer statically, as the tools and tests do.
  EXPECT_EQ(program_library_name(), "");
}

}  // namespace
}  // namespace orvel
