// Installs a release archive over a bundle, as the update task does, for the integration tests
// and the benchmark:
//   installer_tool <archive> <bundle> [--timings]
//   installer_tool <archive> <bundle> --administrator <signature file> <version> <executable>
//                  [--restart <limit in ms>]
// Prints "installed" or "error: <text>" and exits with 0 or 1. With --timings it also prints how
// long each step and the whole installation took, on standard error. With --administrator the
// administrator route is open as in the program: where the user may not change the bundle's
// folder, <executable> (the bundle's root-owned Orvel) installs the release as root through
// /usr/bin/pkexec. With --restart the tool then restarts as the program does after an update,
// with the program's own restart plan (update_restart.h) and a watch of the given limit: it
// starts the new release with the argument --version, and a replacement the same way, waiting
// for it to end so that what it printed comes before the tool's last line,
// "restart: running|no-replacement|replacement-started|replacement-failed". The plan's log
// lines go to standard error.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/process/restart_plan.h"
#include "platform/process/spawn.h"
#include "update/administrator_install.h"
#include "update/bundle_installer.h"
#include "update/update_log.h"
#include "update/update_restart.h"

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
  const bool restart = argc == 9 && std::string(argv[7]) == "--restart";
  const bool administrator = (argc == 7 || restart) && std::string(argv[3]) == "--administrator";
  if (argc != 3 && !timings && !administrator) {
    std::cerr << "usage: installer_tool <archive> <bundle> [--timings | --administrator "
                 "<signature file> <version> <executable> [--restart <limit in ms>]]\n";
    return 2;
  }
  // As in the program: a verdict written after root has gone must not end the tool.
  ::signal(SIGPIPE, SIG_IGN);
  // The update task holds the archive in memory; read it whole before the clock starts.
  std::vector<std::uint8_t> archive;
  if (!read_file(argv[1], archive)) {
    std::cout << "error: cannot read " << argv[1] << "\n";
    return 1;
  }
  orvel::InstallerOptions options;
  options.keep_previous = restart;
  auto root_installation = std::make_shared<std::shared_ptr<orvel::AdministratorInstallation>>();
  std::vector<std::uint8_t> signature;
  if (administrator) {
    if (!read_file(argv[4], signature)) {
      std::cout << "error: cannot read " << argv[4] << "\n";
      return 1;
    }
    orvel::AdministratorRequest request{argv[6], archive,
                                        std::string(signature.begin(), signature.end()), argv[5]};
    options.executable_name = std::filesystem::path(argv[6]).filename().string();
    options.install_as_administrator = [request, root_installation]() -> orvel::Result<void> {
      auto installed = orvel::run_administrator_install(request);
      if (!installed) return std::unexpected(installed.error());
      *root_installation = *installed;
      return {};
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
  if (!restart) return 0;
  std::cout.flush();
  const std::filesystem::path executable = argv[6];
  orvel::RestartPlan plan =
      orvel::update_restart_plan({argv[2], executable, *result, *root_installation, argv[5]},
                                 [](const std::string& line) { orvel::write_update_log(line); });
  plan.limit = std::chrono::milliseconds(std::stoll(argv[8]));
  orvel::RestartOperations operations = orvel::process_restart_operations();
  const auto spawn = operations.spawn;
  operations.spawn = [spawn](const std::string& program, const std::vector<std::string>& args) {
    orvel::Result<pid_t> pid = spawn(program, args);
    if (pid) (void)orvel::wait_for_process(*pid);
    return pid;
  };
  const orvel::RestartEnd end =
      orvel::carry_out_restart(plan, {executable.string(), "--version"}, operations);
  std::cout << "restart: "
            << (end == orvel::RestartEnd::Running              ? "running"
                : end == orvel::RestartEnd::NoReplacement      ? "no-replacement"
                : end == orvel::RestartEnd::ReplacementStarted ? "replacement-started"
                                                               : "replacement-failed")
            << "\n";
  return 0;
}
