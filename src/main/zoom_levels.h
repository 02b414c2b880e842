#pragma once

#include <array>

#include "platform/toolkit/zoom.h"

namespace orvel {

// The page zoom factors the zoom shortcuts step through, the steps browsers use.
inline constexpr std::array<double, 13> ZOOM_LEVELS = {0.5,  0.67, 0.75, 0.8, 0.9, 1.0, 1.1,
                                                       1.25, 1.5,  1.75, 2.0, 2.5, 3.0};

// The factor after one zoom command: the next step above or below the current factor (which
// need not be a step itself), held within the first and last step; Reset gives 1.0.
double next_zoom_level(double current, ZoomCommand command);

}  // namespace orvel
