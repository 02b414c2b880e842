#pragma once

// The settings that differ between builds, defined by the generated configuration source.
namespace orvel::build_settings {
extern const char* const update_base_url;
extern const char* const update_pubkey;
extern const char* const version;
}  // namespace orvel::build_settings
