// libFuzzer entry point: feeds the input to check_manifest_input (see
// checks/update_manifest_checks.h).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checks/update_manifest_checks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel::fuzz::require(orvel::fuzz::check_manifest_input(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
