#pragma once

#include <string_view>

namespace orvel {

// The page scripts, compiled in with APP_ORIGIN already written into them. The name is the
// script's file name without extension; an unknown name gives an empty text.
std::string_view page_script(std::string_view name);

}  // namespace orvel
