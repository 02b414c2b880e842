#pragma once

namespace orvel {

// The bundle identifier. A header of its own because the launcher needs it before (and
// without) the rest of the configuration: it names the single-instance rendezvous.
inline constexpr char kBundleIdentifier[] = "org.ostrelia.orvel";

}  // namespace orvel
