#pragma once

#include <string_view>

namespace orvel {

// WebKitGTK does not tell which frame a user-media request comes from, so frames are kept from
// making one: this script, run at the start of every document in every frame, gives a frame's
// getUserMedia and getDisplayMedia (and the old callback forms) a refusal of their own, as a
// browser refuses a request the user denied. In the top-level document it does nothing.
std::string_view frame_media_guard_script();

}  // namespace orvel
