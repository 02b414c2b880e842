#pragma once

#include <chrono>

namespace orvel {

// A dialog that appears while the user types in the window would otherwise take the Return that
// ends a chat message as its answer. So the keys that press a button act only once the dialog
// has been on screen for a moment (the same security delay browsers put on install prompts);
// clicks and Escape, which declines, work at once.
inline constexpr std::chrono::milliseconds kDialogKeyDelay{1000};

enum class DialogKey {
  kActivate,  // Return, Enter, Space: press the focused or default button
  kCancel,    // Escape: the decline button
  kOther,
};

// Whether a key pressed `shown_for` after the dialog appeared may act on it.
constexpr bool dialog_key_acts(DialogKey key, std::chrono::milliseconds shown_for) {
  return key != DialogKey::kActivate || shown_for >= kDialogKeyDelay;
}

}  // namespace orvel
