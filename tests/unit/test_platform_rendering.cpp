// The drawing choice from what was observed: a GPU's render node keeps the toolkit's own
// choice; without one the CPU draws and OpenGL is switched off in the way the GTK release knows.

#include "platform/webview/rendering.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace orvel {
namespace {

using Variables = std::map<std::string, std::string>;

// The two sets differ in one entry only, the one that switches OpenGL off: GDK_DEBUG=gl-disable
// here, GDK_DISABLE=gl below.
const Variables kCpuOldGtk = {{"GSK_RENDERER", "cairo"},
                              {"GDK_DEBUG", "gl-disable"},
                              {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                              {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};
const Variables kCpuNewGtk = {{"GSK_RENDERER", "cairo"},
                              {"GDK_DISABLE", "gl"},
                              {"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"},
                              {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}};

struct Case {
  const char* what;
  std::vector<std::string> dri;
  int major;
  int minor;
  bool cpu;
  Variables variables;
};

TEST(Rendering, ChoiceFollowsTheRenderNodeAndTheGtkRelease) {
  // The rows for 4.15 and 4.16 stand on both sides of the change. The row for 5.0 has a minor
  // number below 16 and still gets the new variable, so the minor number counts only within major
  // release 4.
  const Case cases[] = {
      {"no /dev/dri at all", {}, 4, 8, true, kCpuOldGtk},
      {"primary node only, as in many virtual machines",
       {"card0", "by-path"},
       4,
       8,
       true,
       kCpuOldGtk},
      {"a render node", {"card0", "renderD128"}, 4, 8, false, {}},
      {"a render node alone", {"renderD129"}, 4, 16, false, {}},
      {"a name that merely contains the prefix", {"by-renderD128"}, 4, 8, true, kCpuOldGtk},
      {"GTK 4.15 still takes the debug flag", {}, 4, 15, true, kCpuOldGtk},
      {"GTK 4.16 has the variable of its own", {}, 4, 16, true, kCpuNewGtk},
      {"later GTK 4 releases too", {"card1"}, 4, 18, true, kCpuNewGtk},
      {"a later major release too", {}, 5, 0, true, kCpuNewGtk},
  };
  for (const Case& c : cases) {
    const RenderingChoice choice = choose_rendering(RenderingFacts{c.dri, c.major, c.minor});
    EXPECT_EQ(choice.cpu_rendering, c.cpu) << c.what;
    // A map makes the comparison independent of the order in which the variables were chosen, but
    // it also hides duplicates: five entries with GSK_RENDERER twice would become four. Comparing
    // the sizes below catches that.
    const Variables got(choice.variables.begin(), choice.variables.end());
    EXPECT_EQ(got, c.variables) << c.what;
    EXPECT_EQ(got.size(), choice.variables.size()) << c.what << ": a variable set twice";
  }
}

TEST(Rendering, NamedPredicates) {
  EXPECT_FALSE(has_render_node({}));
  // "render" is only the beginning of the prefix; a node's name must start with all of it.
  EXPECT_FALSE(has_render_node({"card0", "render"}));
  EXPECT_TRUE(has_render_node({"card0", "renderD128"}));
  EXPECT_FALSE(gtk_has_disable_variable(4, 14));
  EXPECT_TRUE(gtk_has_disable_variable(4, 16));
  // Minor 24 is above 16, but major release 3 comes before the change, so the major number decides
  // first.
  EXPECT_FALSE(gtk_has_disable_variable(3, 24));
}

}  // namespace
}  // namespace orvel
