#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/single_instance.h"
#include "platform/process/restart_watch.h"
#include "support/error.h"

namespace orvel {

// The whole program (toolkit, web view, everything) lives in a shared library that the small
// `orvel` executable loads only once it knows it is the first instance. A second launch then
// hands over and exits without the dynamic loader ever mapping GTK and WebKit.
//
// The library exports a C function of this type, named `orvel_program_main`. `claim` is
// what the launcher's single-instance step left (the listening rendezvous), or null when the
// launch did no such step; `health` is the restart health channel the launcher took from the
// environment (possibly empty). It does not return normally.
using ProgramMain = int (*)(int argc, char** argv, SingleInstance::Claim* claim,
                            RestartHealthChannel* health);
inline constexpr char kProgramMainSymbol[] = "orvel_program_main";

// Launcher and library pass C++ objects to each other, so they must come from one build: a
// package upgrade that replaces the two files one after the other must not let a launch in
// between run the entry of another build. Beside the entry the library exports a C function of
// this type, named `orvel_build_tag`, returning the tag of its build; the launcher calls the
// entry only when that is its own tag. The tag changes with what the two are built of, and
// differs between build trees (cmake/OrvelBuildTag.cmake).
using BuildTagFunction = const char* (*)();
inline constexpr char kBuildTagSymbol[] = "orvel_build_tag";

// Nothing when the library at `path` carries `launcher_tag`; otherwise the text naming both
// builds. `library_tag` is null for a library without the function.
std::optional<std::string> build_mismatch(std::string_view path, const char* library_tag,
                                          std::string_view launcher_tag);

// Where the library is looked for, first to last: beside the running executable (a build
// tree, an application bundle) and in ../lib/orvel/ from it (an installation under a prefix).
// Both are derived from the executable's own location, never from the environment.
std::string program_library_candidate(std::string_view executable_path, std::string_view file_name,
                                      int index);

// The file name of the program library this code runs in, or an empty text when it was linked
// into an executable of its own (the tests' programs).
std::string program_library_name();

// Loads the library `file_name` from the first candidate that exists and finds its entry,
// provided the library comes from the build `build_tag`.
Result<ProgramMain> load_program_library(std::string_view file_name, std::string_view build_tag);

}  // namespace orvel
