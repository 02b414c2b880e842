// The steps of the zoom shortcuts.

#include <gtest/gtest.h>

#include <vector>

#include "main/zoom_levels.h"

namespace orvel {
namespace {

struct Case {
  double current;
  ZoomCommand command;
  double expected;
};

TEST(ZoomLevels, StepThroughTheLevels) {
  // A value between two levels goes to its neighbour in the asked direction: 1.05 gives 1.1 with
  // In and 1.0 with Out. A value a hair off a level counts as that level, so In from 1.1000001
  // gives 1.25, not a second 1.1.
  const std::vector<Case> cases = {
      {1.0, ZoomCommand::In, 1.1},        {1.1, ZoomCommand::In, 1.25},
      {1.0, ZoomCommand::Out, 0.9},       {0.9, ZoomCommand::Out, 0.8},
      {2.5, ZoomCommand::In, 3.0},        {3.0, ZoomCommand::In, 3.0},   // held at the top
      {0.67, ZoomCommand::Out, 0.5},      {0.5, ZoomCommand::Out, 0.5},  // and at the bottom
      {2.0, ZoomCommand::Reset, 1.0},     {0.5, ZoomCommand::Reset, 1.0},
      {1.05, ZoomCommand::In, 1.1},       {1.05, ZoomCommand::Out, 1.0},       // between two steps
      {1.1000001, ZoomCommand::In, 1.25}, {1.0999999, ZoomCommand::Out, 1.0},  // read back
      {7.0, ZoomCommand::Out, 3.0},       {0.1, ZoomCommand::In, 0.5},         // outside the range
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.current << " command " << static_cast<int>(c.command));
    EXPECT_DOUBLE_EQ(next_zoom_level(c.current, c.command), c.expected);
  }
}

TEST(ZoomLevels, InAndOutAreEachOthersInverse) {
  // The bound i + 1 < size() keeps ZOOM_LEVELS[i + 1] in range and leaves out the two ends, where
  // a step is held.
  for (std::size_t i = 0; i + 1 < ZOOM_LEVELS.size(); ++i) {
    EXPECT_DOUBLE_EQ(next_zoom_level(ZOOM_LEVELS[i], ZoomCommand::In), ZOOM_LEVELS[i + 1]);
    EXPECT_DOUBLE_EQ(next_zoom_level(ZOOM_LEVELS[i + 1], ZoomCommand::Out), ZOOM_LEVELS[i]);
  }
  // The loop above takes its expectations from ZOOM_LEVELS itself, so these two lines pin the
  // range.
  EXPECT_DOUBLE_EQ(ZOOM_LEVELS.front(), 0.5);
  EXPECT_DOUBLE_EQ(ZOOM_LEVELS.back(), 3.0);
}

}  // namespace
}  // namespace orvel
