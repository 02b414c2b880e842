#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/desktop/program_library.h"

namespace orvel {
namespace {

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
  EXPECT_EQ(
      candidates("/opt/Orvel.app/Contents/MacOS/orvel"),
      (std::vector<std::string>{"/opt/Orvel.app/Contents/MacOS/liborvel-core.so",
                                "/opt/Orvel.app/Contents/MacOS/../lib/orvel/liborvel-core.so"}));
  EXPECT_EQ(candidates("/usr/bin/orvel"),
            (std::vector<std::string>{"/usr/bin/liborvel-core.so",
                                      "/usr/bin/../lib/orvel/liborvel-core.so"}));
}

TEST(ProgramLibrary, AProgramLinkedWholeNamesNoLibrary) {
  // This test program links the platform layer statically, as the tools and tests do.
  EXPECT_EQ(program_library_name(), "");
}

}  // namespace
}  // namespace orvel
