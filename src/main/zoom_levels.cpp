#include "main/zoom_levels.h"

namespace orvel {
namespace {

// Factors read back from the engine may differ from a step in the last digits.
constexpr double kSameLevel = 0.005;

}  // namespace

double next_zoom_level(double current, ZoomCommand command) {
  switch (command) {
    case ZoomCommand::Reset:
      return 1.0;
    case ZoomCommand::In:
      for (double level : ZOOM_LEVELS) {
        if (level > current + kSameLevel) return level;
      }
      return ZOOM_LEVELS.back();
    case ZoomCommand::Out:
      for (auto it = ZOOM_LEVELS.rbegin(); it != ZOOM_LEVELS.rend(); ++it) {
        if (*it < current - kSameLevel) return *it;
      }
      return ZOOM_LEVELS.front();
  }
  return 1.0;
}

}  // namespace orvel
