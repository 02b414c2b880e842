#pragma once

// A message dialog with one or two buttons, as the dialog service shows it.

#include <string>

namespace orvel {

enum class DialogKind { Info, Warning, Error };

struct MessageDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::Info;
  std::string accept_label;
  std::string decline_label;  // empty: the dialog only tells, with one button
  // Which button Return presses: the accept button unless this is set.
  bool decline_is_default = false;
};

}  // namespace orvel
