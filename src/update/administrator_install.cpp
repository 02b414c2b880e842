#include "update/administrator_install.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "platform/desktop/program_library.h"
#include "platform/process/own_environment.h"
#include "platform/process/spawn.h"
#include "support/semver.h"
#include "support/unique_fd.h"
#include "update/bundle_installer.h"
#include "update/signature_verification.h"
#include "update/update_client.h"
#include "update/update_log.h"

namespace orvel {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAdministratorStepFailed = "Failed to move the new app into place";
// The same ceiling as the download.
constexpr std::size_t kMaxArchiveBytes = std::size_t{1} << 30;
constexpr std::size_t kMaxSignatureBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 10;

std::string system_text(int err) { return std::generic_category().message(err); }

Result<void> write_file(const fs::path& path, std::span<const std::uint8_t> bytes) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(system_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Reads a file given by a user once, as root: a regular file only (never a link, a FIFO or a
// device), up to `limit` bytes.
Result<std::vector<std::uint8_t>> read_user_file(const fs::path& path, std::size_t limit) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return fail(path.string() + ": " + system_text(errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(system_text(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return fail(path.string() + ": larger than the limit");
    }
    bytes.insert(bytes.end(), block, block + n);
  }
  return bytes;
}

// True when only root can change `path`: owned by root and not writable by group or others.
bool only_root_can_change(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == 0 &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The last line of a program's error output that says something.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

// Runs argv with standard input on the null device and without a controlling terminal (its own
// session), collecting standard error. Returns the wait status.
Result<int> run_collecting_errors(const std::vector<std::string>& argv, std::string& errors) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(system_text(errno));
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);
  if (argv.empty()) return fail("no program to run");
  SpawnRequest request;
  request.program = argv[0];
  request.arguments = argv;
  request.environment = inherited_environment();
  request.stdin_to_null = true;
  request.stdout_to_null = true;
  request.stderr_fd = write_end.get();
  request.new_session = true;
  Result<pid_t> pid = spawn_process(request);
  // Only the child may hold the write end, so the reads below end when it does.
  write_end.reset();
  if (!pid) return std::unexpected(pid.error());
  char block[4096];
  for (;;) {
    ssize_t n = ::read(read_end.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (errors.size() < kMaxMessageBytes) errors.append(block, static_cast<std::size_t>(n));
  }
  return wait_for_process(*pid);
}

}  // namespace

std::vector<std::string> administrator_install_command(const fs::path& executable,
                                                       const fs::path& archive_file,
                                                       const fs::path& signature_file,
                                                       const std::string& version) {
  return {kPkexecProgram,
          "--disable-internal-agent",
          executable.string(),
          kAdministratorInstallFlag,
          archive_file.string(),
          signature_file.string(),
          version};
}

Result<void> run_administrator_install(const AdministratorRequest& request) {
  auto failed = [](const std::string& why) {
    return fail(std::string(kAdministratorStepFailed) + (why.empty() ? "" : ": " + why));
  };
  const fs::path exe = request.executable;
  if (!exe.is_absolute()) return failed("the running executable has no absolute path");
  // Root will run this very file; a copy that a user could change must not be run as root.
  for (const fs::path& path : {exe, exe.parent_path(), exe.parent_path().parent_path(),
                               exe.parent_path().parent_path().parent_path()}) {
    if (!only_root_can_change(path)) {
      return failed(path.string() + " can be changed by other users than root");
    }
  }
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  if (ec) return failed(ec.message());
  std::string pattern = (temp / "orvel-update-handover.XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return failed(system_text(errno));
  const fs::path handover(pattern);
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_handover{handover};

  const fs::path archive_file = handover / "archive";
  const fs::path signature_file = handover / "signature";
  if (Result<void> written = write_file(archive_file, request.archive); !written) {
    return failed(written.error().message);
  }
  std::span<const std::uint8_t> signature(
      reinterpret_cast<const std::uint8_t*>(request.signature.data()), request.signature.size());
  if (Result<void> written = write_file(signature_file, signature); !written) {
    return failed(written.error().message);
  }
  std::string errors;
  Result<int> status = run_collecting_errors(
      administrator_install_command(exe, archive_file, signature_file, request.version), errors);
  if (!status) return failed(status.error().message);
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
  return failed(last_line(errors));
}

Result<void> administrator_install(const std::vector<std::string>& args, const fs::path& executable,
                                   const EmbeddedConfig& config) {
  if (args.size() != 3)
    return fail("usage: " + std::string(kAdministratorInstallFlag) +
                " <archive> <signature> <version>");
  if (::geteuid() != 0) return fail("the install mode runs only as root");
  // The bundle is the one this root-owned executable lies in, never a path from the caller.
  Result<fs::path> bundle = bundle_path_from_executable(executable);
  if (!bundle) return std::unexpected(bundle.error());

  Result<std::vector<std::uint8_t>> archive = read_user_file(args[0], kMaxArchiveBytes);
  if (!archive) return std::unexpected(archive.error());
  Result<std::vector<std::uint8_t>> signature = read_user_file(args[1], kMaxSignatureBytes);
  if (!signature) return std::unexpected(signature.error());

  // Only a newer release than this one, as the update check would have offered it.
  Result<SemVer> announced = parse_semver(args[2]);
  if (!announced) return std::unexpected(announced.error());
  if (!should_offer_release(config.version, *announced, config.updater.allow_downgrades)) {
    return fail("release " + announced->to_string() + " is not newer than the installed " +
                config.version.to_string());
  }
  UpdateOffer offer;
  offer.current_version = config.version.to_string();
  offer.version = announced->to_string();
  offer.signature.assign(signature->begin(), signature->end());
  if (Result<void> verified = verify_update_signature(*archive, offer, config.updater.pubkey,
                                                      config.updater.require_signed_version);
      !verified) {
    return verified;
  }
  InstallerOptions options;
  options.executable_name = executable.filename().string();
  options.program_library = program_library_name();
  // Root's working folders beside the bundle: created 0700 by root, on the bundle's device.
  options.work_dir = bundle->parent_path();
  Result<InstalledUpdate> installed = install_update_bundle(*archive, *bundle, options);
  if (!installed) return std::unexpected(installed.error());
  return {};
}

int administrator_install_main(const std::vector<std::string>& args, const EmbeddedConfig& config) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "%s\n", escape_log_text(ec.message()).c_str());
    return 1;
  }
  if (Result<void> done = administrator_install(args, exe, config); !done) {
    std::fprintf(stderr, "%s\n", escape_log_text(done.error().message).c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvel
