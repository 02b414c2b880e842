/*
 * Chooses between GPU and CPU drawing from the observed facts and returns the result as data,
 * setting no variable itself. With a render node the default choice comes back, without variables;
 * an empty list of entries counts as no GPU.
 */
#include "platform/webview/rendering.h"

namespace orvel {

bool has_render_node(const std::vector<std::string>& dri_entries) {
  for (const std::string& name : dri_entries) {
    if (name.starts_with("renderD")) return true;
  }
  return false;
}

bool gtk_has_disable_variable(int major, int minor) {
  return major > 4 || (major == 4 && minor >= 16);
}

RenderingChoice choose_rendering(const RenderingFacts& facts) {
  RenderingChoice choice;
  if (has_render_node(facts.dri_entries)) return choice;
  choice.cpu_rendering = true;
  choice.variables.emplace_back("GSK_RENDERER", "cairo");
  if (gtk_has_disable_variable(facts.gtk_major, facts.gtk_minor)) {
    choice.variables.emplace_back("GDK_DISABLE", "gl");
  } else {
    choice.variables.emplace_back("GDK_DEBUG", "gl-disable");
  }
  // WebKit draws page content itself, so it needs switches of its own beside GTK's.
  choice.variables.emplace_back("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1");
  choice.variables.emplace_back("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  return choice;
}

}  // namespace orvel
