/*
 * Recognises URLs of the local scheme and maps their paths to asset keys.
 */
#include "platform/webview/local_pages.h"

namespace orvel {

bool is_local_page(std::string_view url) {
  const std::string_view scheme = kLocalScheme;
  // The colon check keeps "orvels:x" from matching on its first five letters.
  return url.starts_with(scheme) && url.substr(scheme.size()).starts_with(':');
}

std::string local_asset_key(std::string_view path) {
  if (path.empty() || path == "/") return "/index.html";
  return std::string(path);
}

}  // namespace orvel
