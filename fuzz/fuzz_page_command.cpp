// libFuzzer entry point: feeds the input, as the payload of a notify command, to
// check_page_command_payload (see checks/page_command_checks.h).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checks/page_command_checks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel::fuzz::require(orvel::fuzz::check_page_command_payload(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
