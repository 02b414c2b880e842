#pragma once

#include <string>
#include <utility>
#include <vector>

namespace orvel {

// What the toolkit layer observed about drawing before it chose how to draw.
struct RenderingFacts {
  std::vector<std::string> dri_entries;  // the names in /dev/dri
  int gtk_major = 0;                     // the GTK release the program runs with
  int gtk_minor = 0;
};

// How to draw: on the CPU or not, and the variables that tell GTK and WebKit so. Each variable
// is set only where the user has not set it already.
struct RenderingChoice {
  bool cpu_rendering = false;
  std::vector<std::pair<std::string, std::string>> variables;
};

// A GPU the toolkit can draw with shows up as a render node (renderD128 and on) in /dev/dri;
// a primary node (card0) alone, as virtual machines often have, is not enough.
bool has_render_node(const std::vector<std::string>& dri_entries);

// GTK 4.16 took the switch that turns OpenGL off into a variable of its own (GDK_DISABLE);
// older releases only know it as a debug flag (GDK_DEBUG).
bool gtk_has_disable_variable(int major, int minor);

// Without a GPU, GTK and WebKit would draw through a software OpenGL rasteriser, which spends
// seconds compiling shaders at start-up and holds about 100 MiB more; merely setting it up
// costs each process a tenth of a second. Drawing on the CPU, with OpenGL left alone entirely,
// is then both faster and smaller.
RenderingChoice choose_rendering(const RenderingFacts& facts);

}  // namespace orvel
