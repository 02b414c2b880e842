// libFuzzer entry point: feeds the input to check_hand_over_input (see checks/hand_over_checks.h).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checks/hand_over_checks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel::fuzz::require(orvel::fuzz::check_hand_over_input(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
