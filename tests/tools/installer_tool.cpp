// Installs a release archive over a bundle, as the update task does, for the integration tests
// and the benchmark:
//   installer_tool <archive> <bundle> [--timings]
//   installer_tool <archive> <bundle> --administrator <signature file> <version> <executable>
// Prints "installed" or "error: <text>" and exits with 0 or 1. With --timings it also prints how
// long each step and the whole installation took, on standard error. With --administrator the
// administrator route is open as in the program: where the user may not change the bundle's
// folder, <executable> (the bundle's root-owned Orvel) installs the release as root through
// /usr/bin/pkexec.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "update/administrator_install.h"
#include "update/bundle_installer.h"

namespace {

bool read_file(const char* path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool timings = argc == 4 && std::string(argv[3]) == "--timings";
  const bool administrator = argc == 7 && std::string(argv[3]) == "--administrator";
  if (argc != 3 && !timings && !administrator) {
    std::cerr << "usage: installer_tool <archive> <bundle> [--timings | --administrator "
                 "<signature file> <version> <executable>]\n";
    return 2;
  }
  // The update task holds the archive in memory; read it whole before the clock starts.
  std::vector<std::uint8_t> archive;
  if (!read_file(argv[1], archive)) {
    std::cout << "error: cannot read " << argv[1] << "\n";
    return 1;
  }
  orvel::InstallerOptions options;
  std::vector<std::uint8_t> signature;
  if (administrator) {
    if (!read_file(argv[4], signature)) {
      std::cout << "error: cannot read " << argv[4] << "\n";
      return 1;
    }
    orvel::AdministratorRequest request{argv[6], archive,
                                        std::string(signature.begin(), signature.end()), argv[5]};
    options.executable_name = std::filesystem::path(argv[6]).filename().string();
    options.install_as_administrator = [request] {
      return orvel::run_administrator_install(request);
    };
  }
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  if (timings) {
    options.on_step = [&](orvel::InstallStep step) {
      if (step == orvel::InstallStep::kEntryUnpacked) return;
      auto now = std::chrono::steady_clock::now();
      std::cerr << orvel::install_step_name(step) << " "
                << std::chrono::duration<double, std::milli>(now - last).count() << " ms\n";
      last = now;
    };
  }
  auto result = orvel::install_update_bundle(archive, argv[2], options);
  if (timings) {
    std::cerr << "total "
              << std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                     .count()
              << " ms\n";
  }
  if (!result) {
    std::cout << "error: " << result.error().message << "\n";
    return 1;
  }
  std::cout << "installed\n";
  return 0;
}
