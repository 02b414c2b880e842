#pragma once

#include <string>
#include <string_view>

#include "platform/desktop/single_instance.h"
#include "support/error.h"

namespace orvel {

// The whole program (toolkit, web view, everything) lives in a shared library that the small
// `orvel` executable loads only once it knows it is the first instance. A second launch then
// hands over and exits without the dynamic loader ever mapping GTK and WebKit.
//
// The library exports one C function of this type, named `orvel_program_main`. `claim` is
// what the launcher's single-instance step left (the listening rendezvous), or null when the
// launch did no such step. It does not return normally.
using ProgramMain = int (*)(int argc, char** argv, SingleInstance::Claim* claim);
inline constexpr char kProgramMainSymbol[] = "orvel_program_main";

// Where the library is looked for, first to last: beside the running executable (a build
// tree, an application bundle) and in ../lib/orvel/ from it (an installation under a prefix).
// Both are derived from the executable's own location, never from the environment.
std::string program_library_candidate(std::string_view executable_path, std::string_view file_name,
                                      int index);

// The file name of the program library this code runs in, or an empty text when it was linked
// into an executable of its own (the tests' programs).
std::string program_library_name();

// Loads the library `file_name` from the first candidate that exists and finds its entry.
Result<ProgramMain> load_program_library(std::string_view file_name);

}  // namespace orvel
