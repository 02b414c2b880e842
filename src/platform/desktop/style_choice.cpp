#include "platform/desktop/style_choice.h"

namespace orvel {

StyleChoice style_choice(std::optional<std::uint32_t> color_scheme) {
  if (!color_scheme) {
    return StyleChoice::ToolkitOwn;
  }
  switch (*color_scheme) {
    case 1:
      return StyleChoice::Dark;
    case 2:
      return StyleChoice::Light;
    default:
      // Later versions of the portal may add values; until this program knows what they mean
      // it keeps to the toolkit's own setting rather than guess.
      return StyleChoice::ToolkitOwn;
  }
}

}  // namespace orvel
