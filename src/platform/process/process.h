#pragma once

#include <string>

#include "support/error.h"

namespace orvel {

// Makes the process fit to run before anything else: descriptors 0 to 2 open (so no socket
// or file of ours can land on them), SIGPIPE ignored, the main thread named.
void prepare_process();

// The absolute path of the running executable, symbolic links resolved.
Result<std::string> running_executable_path();

}  // namespace orvel
