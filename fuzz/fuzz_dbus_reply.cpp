// libFuzzer entry point: feeds the input to check_dbus_reply_input (see
// checks/dbus_reply_checks.h).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "checks/dbus_reply_checks.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvel::fuzz::require(orvel::fuzz::check_dbus_reply_input(
      std::string_view(reinterpret_cast<const char*>(data), size)));
  return 0;
}
