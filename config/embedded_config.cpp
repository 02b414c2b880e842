/*
 * Fills the settings structure from literals and the constants of the build, and fails when the
 * version text does not parse or the page permissions do not resolve. The icon stays a view of
 * compiled-in bytes. The page is kept Brotli-compressed and goes through the stream decoder at
 * each lookup, so callers get their own copy.
 */
#include "config/embedded_config.h"

#include <brotli/decode.h>

#include <memory>
#include <utility>

#include "config/build_settings.h"
#include "config/identity.h"

namespace orvel {
namespace assets {
extern const unsigned char index_html_br[];
extern const std::size_t index_html_br_size;
extern const unsigned char window_icon_rgba[];
extern const std::size_t window_icon_rgba_size;
}  // namespace assets

namespace {

std::optional<std::string> brotli_expand(const unsigned char* data, std::size_t size) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) {
    return std::nullopt;
  }
  std::string out;
  std::size_t available_in = size;
  const std::uint8_t* next_in = data;
  char buffer[4096];
  // Each pass offers the whole buffer again and appends only the part the decoder filled; 5000
  // bytes of output need at least two passes, such as 4096 and 904.
  while (true) {
    std::size_t available_out = sizeof buffer;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    const BrotliDecoderResult result = BrotliDecoderDecompressStream(
        state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      return out;
    }
    // All input is handed over at the start, so a request for more input means a truncated stream.
    // It ends here like corrupt data does; looping on would never finish.
    if (result != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      return std::nullopt;
    }
  }
}

}  // namespace

// An unknown key and a failed expansion look the same to the caller: both give nothing.
std::optional<std::string> EmbeddedConfig::asset(std::string_view key) const {
  if (key != "/index.html") {
    return std::nullopt;
  }
  // Expanded on every lookup; the page is tiny and rarely served.
  return brotli_expand(assets::index_html_br, assets::index_html_br_size);
}

Result<EmbeddedConfig> assemble_embedded_config() {
  EmbeddedConfig c;
  c.product_name = "Orvel";
  c.version_text = build_settings::version;
  auto version = parse_semver(c.version_text);
  if (!version) {
    return fail("invalid version `" + c.version_text + "`: " + version.error().message);
  }
  c.version = std::move(*version);
  c.identifier = kBundleIdentifier;
  c.package_name = "orvel";
  c.package_description = "Orvel desktop wrapper";
  c.package_authors = "";
  c.frontend_dist = "../dist";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  // The span borrows the compiled-in array, so copies of the configuration share the pixels.
  c.window_icon = WindowIcon{
      32, 32,
      std::span<const std::uint8_t>(assets::window_icon_rgba, assets::window_icon_rgba_size)};
  c.minimum_macos_version = "10.13";
  c.updater.base_url = build_settings::update_base_url;
  c.updater.pubkey = build_settings::update_pubkey;
  c.updater.windows_install_mode = "passive";
  auto permissions = resolve_capability(main_capability(), permission_catalogue());
  if (!permissions) {
    return fail("invalid page permissions: " + permissions.error().message);
  }
  c.permissions = std::move(*permissions);
  return c;
}

}  // namespace orvel
