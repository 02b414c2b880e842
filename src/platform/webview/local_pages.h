#pragma once

#include <string>
#include <string_view>

namespace orvel {

// The program's own pages (the start and error pages built into it) are served under a scheme
// of their own, from the embedded assets.
inline constexpr const char* kLocalScheme = "orvel";

// Whether `url` is one of those pages: its scheme is the local one.
bool is_local_page(std::string_view url);

// The asset that answers a request for `path` on the local scheme: the index for the root.
std::string local_asset_key(std::string_view path);

}  // namespace orvel
