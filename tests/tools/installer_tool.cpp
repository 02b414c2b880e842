// Installs a release archive over a bundle, as the update task does, for the integration tests
// and the benchmark: installer_tool <archive> <bundle> [--timings]
// Prints "installed" or "error: <text>" and exits with 0 or 1. With --timings it also prints how
// long each step and the whole installation took, on standard error.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "update/bundle_installer.h"

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::string(argv[3]) != "--timings")) {
    std::cerr << "usage: installer_tool <archive> <bundle> [--timings]\n";
    return 2;
  }
  // The update task holds the archive in memory; read it whole before the clock starts.
  std::ifstream in(argv[1], std::ios::binary | std::ios::ate);
  if (!in) {
    std::cout << "error: cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<std::uint8_t> archive(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(archive.data()), static_cast<std::streamsize>(archive.size()));
  orvel::InstallerOptions options;
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  if (argc == 4) {
    options.on_step = [&](orvel::InstallStep step) {
      if (step == orvel::InstallStep::kEntryUnpacked) return;
      auto now = std::chrono::steady_clock::now();
      std::cerr << orvel::install_step_name(step) << " "
                << std::chrono::duration<double, std::milli>(now - last).count() << " ms\n";
      last = now;
    };
  }
  auto result = orvel::install_update_bundle(archive, argv[2], options);
  if (argc == 4) {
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
