#pragma once

#include <chrono>

#include "platform/desktop/dbus_message.h"
#include "support/error.h"

namespace orvel {

// Makes one method call on the user's session bus and waits for its answer, all within
// `limit`. Succeeds when the callee returned; an error names what went wrong (no bus, an
// error reply and its name, the time running out).
Result<void> call_on_session_bus(const dbus::MethodCall& call, std::chrono::milliseconds limit);

}  // namespace orvel
