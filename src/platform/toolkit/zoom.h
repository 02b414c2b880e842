#pragma once

// The zoom shortcuts of a web view window: the program answers the factor each one leads to.

#include <functional>

namespace orvel {

enum class ZoomCommand { In, Out, Reset };
// Given the page's zoom factor (1.0 shows it at its own size) and what the user asked for,
// answers the factor to show it at.
using ZoomHook = std::function<double(double current, ZoomCommand command)>;

}  // namespace orvel
