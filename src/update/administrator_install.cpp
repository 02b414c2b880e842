#include "update/administrator_install.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/desktop/program_library.h"
#include "platform/process/own_environment.h"
#include "platform/process/spawn.h"
#include "support/base64.h"
#include "support/semver.h"
#include "support/unique_fd.h"
#include "support/utf8.h"
#include "update/bundle_installer.h"
#include "update/root_installer.h"
#include "update/root_only_path.h"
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
// How long root waits for the verdict on the new release: the restart watch needs at most its
// own limit after the installation, this leaves ample room for a slow session.
constexpr std::chrono::minutes kVerdictLimit{10};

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
// device), up to `limit` bytes. It is first opened without access (O_PATH), which neither
// blocks nor triggers anything, and only a regular file is then opened for reading, through
// that very descriptor.
Result<std::vector<std::uint8_t>> read_user_file(const fs::path& path, std::size_t limit) {
  UniqueFd handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!handle) return fail(path.string() + ": " + system_text(errno));
  struct stat st;
  if (::fstat(handle.get(), &st) != 0) return fail(path.string() + ": " + system_text(errno));
  if (!S_ISREG(st.st_mode)) return fail(path.string() + ": not a regular file");
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    return fail(path.string() + ": larger than the limit");
  }
  const std::string reopen = "/proc/self/fd/" + std::to_string(handle.get());
  UniqueFd fd(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return fail(path.string() + ": " + system_text(errno));
  struct stat opened;
  if (::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
    return fail(path.string() + ": not a regular file");
  }
  std::vector<std::uint8_t> bytes;
  std::uint8_t block[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path.string() + ": " + system_text(errno));
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > limit) {
      return fail(path.string() + ": larger than the limit");
    }
    bytes.insert(bytes.end(), block, block + n);
  }
  return bytes;
}

// The signature file must hold Base64 of text. Checked here so that no message quotes what
// the file holds: the decoder's own messages name the offending characters.
Result<void> check_signature_text(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kNotASignature =
      "the signature file does not hold the Base64 text of a signature";
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  Result<std::vector<std::uint8_t>> decoded = decode_base64(text);
  if (!decoded) return fail(std::string(kNotASignature));
  if (!is_valid_utf8(
          std::string_view(reinterpret_cast<const char*>(decoded->data()), decoded->size()))) {
    return fail(std::string(kNotASignature));
  }
  return {};
}

// The last line of a program's error output that says something.
std::string last_line(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  std::size_t start = text.rfind('\n');
  return start == std::string::npos ? text : text.substr(start + 1);
}

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Appends what one read gives; false at the end of the file.
bool read_some(int fd, std::string& into) {
  char block[4096];
  for (;;) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    if (into.size() < kMaxMessageBytes) into.append(block, static_cast<std::size_t>(n));
    return true;
  }
}

// A launcher started without a terminal (a session of its own), its standard input the write
// end kept here, its output and errors read here. All ends are close-on-exec in this process.
struct Launched {
  pid_t pid = -1;
  UniqueFd input;
  UniqueFd output;
  UniqueFd errors;
};

Result<Launched> launch(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to run");
  Result<Pipe> input = make_pipe();
  if (!input) return std::unexpected(input.error());
  Result<Pipe> output = make_pipe();
  if (!output) return std::unexpected(output.error());
  Result<Pipe> errors = make_pipe();
  if (!errors) return std::unexpected(errors.error());
  SpawnRequest request;
  request.program = argv[0];
  request.arguments = argv;
  request.environment = inherited_environment();
  request.stdin_fd = input->read.get();
  request.stdout_fd = output->write.get();
  request.stderr_fd = errors->write.get();
  request.new_session = true;
  Result<pid_t> pid = spawn_process(request);
  if (!pid) return std::unexpected(pid.error());
  // Only the child may hold these ends, so the reads below end when it does.
  return Launched{*pid, std::move(input->write), std::move(output->read), std::move(errors->read)};
}

// Reads the launcher's output and errors until the output holds the installed line or both
// end. True when the line came.
bool read_until_installed(Launched& launched, std::string& errors) {
  std::string output;
  bool output_open = true;
  bool errors_open = true;
  while (output_open || errors_open) {
    pollfd fds[2] = {{output_open ? launched.output.get() : -1, POLLIN, 0},
                     {errors_open ? launched.errors.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (output_open && fds[0].revents != 0) {
      output_open = read_some(launched.output.get(), output);
      for (std::size_t end; (end = output.find('\n')) != std::string::npos;) {
        const std::string_view line = std::string_view(output).substr(0, end);
        if (line == kInstalledLine) return true;
        if (line.starts_with(kNoticePrefix)) write_update_log(line.substr(kNoticePrefix.size()));
        output.erase(0, end + 1);
      }
    }
    if (errors_open && fds[1].revents != 0) errors_open = read_some(launched.errors.get(), errors);
  }
  return false;
}

// Runs argv to its end as read_until_installed does; returns the wait status.
Result<int> run_collecting_errors(const std::vector<std::string>& argv, std::string& errors) {
  Result<Launched> launched = launch(argv);
  if (!launched) return std::unexpected(launched.error());
  launched->input.reset();
  while (read_until_installed(*launched, errors)) {
  }
  return wait_for_process(launched->pid);
}

// Waits on standard input for the verdict line, at most `limit`.
std::string read_verdict(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  while (line.size() < 64) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return {};
    char byte = 0;
    const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    if (byte == '\n') return line;
    line += byte;
  }
  return {};
}

// The executable at the same place in the kept previous bundle.
fs::path kept_executable(const fs::path& executable) {
  Result<fs::path> bundle = bundle_path_from_executable(executable);
  if (!bundle) return {};
  return kept_previous_bundle(*bundle) / "Contents" / "MacOS" / executable.filename();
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

std::vector<std::string> administrator_roll_back_command(const fs::path& kept_executable) {
  return {kPkexecProgram, "--disable-internal-agent", kept_executable.string(),
          kAdministratorInstallFlag, kRollBackFlag};
}

AdministratorInstallation::AdministratorInstallation(pid_t launcher, int verdict_fd,
                                                     fs::path executable)
    : launcher_(launcher), verdict_fd_(verdict_fd), executable_(std::move(executable)) {}

AdministratorInstallation::~AdministratorInstallation() { settle(false); }

void AdministratorInstallation::settle(bool running) {
  if (verdict_fd_ >= 0) {
    if (running) {
      const std::string line = std::string(kRunningVerdict) + "\n";
      std::size_t done = 0;
      while (done < line.size()) {
        ssize_t n = ::write(verdict_fd_, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
    }
    ::close(verdict_fd_);
    verdict_fd_ = -1;
  }
  if (launcher_ > 0) {
    (void)wait_for_process(launcher_);
    launcher_ = -1;
  }
}

void AdministratorInstallation::confirm_running() { settle(true); }

Result<fs::path> AdministratorInstallation::roll_back() {
  // Root ends without the verdict and keeps the previous bundle.
  settle(false);
  const fs::path kept = kept_executable(executable_);
  if (kept.empty()) return fail("the previous release is no longer there");
  // The failed release may not run at all: the kept release's own executable puts itself back.
  if (Result<UniqueFd> checked = open_root_only_path(kept, RootOnlyKind::kFile); !checked) {
    return std::unexpected(checked.error());
  }
  std::string errors;
  Result<int> status = run_collecting_errors(administrator_roll_back_command(kept), errors);
  if (!status) return std::unexpected(status.error());
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
    std::string why = last_line(errors);
    return fail(why.empty() ? std::string("the administrator step failed") : why);
  }
  return executable_;
}

Result<std::shared_ptr<AdministratorInstallation>> run_administrator_install(
    const AdministratorRequest& request) {
  auto failed = [](const std::string& why) {
    return fail(std::string(kAdministratorStepFailed) + (why.empty() ? "" : ": " + why));
  };
  const fs::path exe = request.executable;
  if (!exe.is_absolute()) return failed("the running executable has no absolute path");
  // Root will run this very file; a copy that a user could change, or could swap through a
  // folder on its way, must not be run as root.
  if (Result<UniqueFd> checked = open_root_only_path(exe, RootOnlyKind::kFile); !checked) {
    return failed(checked.error().message);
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
  Result<Launched> launched =
      launch(administrator_install_command(exe, archive_file, signature_file, request.version));
  if (!launched) return failed(launched.error().message);
  std::string errors;
  if (read_until_installed(*launched, errors)) {
    // Root waits for the verdict on the new release, on the input kept open here.
    return std::make_shared<AdministratorInstallation>(launched->pid, launched->input.release(),
                                                       exe);
  }
  launched->input.reset();
  Result<int> status = wait_for_process(launched->pid);
  if (!status) return failed(status.error().message);
  // A release of before the verdict installs without waiting: nothing to confirm or roll back.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) {
    return std::shared_ptr<AdministratorInstallation>();
  }
  return failed(last_line(errors));
}

Result<RootInstallation> administrator_install(const std::vector<std::string>& args,
                                               const fs::path& executable,
                                               const EmbeddedConfig& config) {
  if (args.size() == 1 && args[0] == kRollBackFlag) {
    if (::geteuid() != 0) return fail("the install mode runs only as root");
    // The bundle to return to follows from where this executable lies, never from the caller.
    Result<fs::path> bundle = roll_back_target(executable);
    if (!bundle) return std::unexpected(bundle.error());
    if (Result<UniqueFd> checked = open_root_only_path(executable, RootOnlyKind::kFile); !checked) {
      return std::unexpected(checked.error());
    }
    if (Result<void> back = root_roll_back(*bundle); !back) return std::unexpected(back.error());
    return RootInstallation{};
  }
  if (args.size() != 3)
    return fail("usage: " + std::string(kAdministratorInstallFlag) +
                " <archive> <signature> <version>");
  if (::geteuid() != 0) return fail("the install mode runs only as root");
  // The bundle is the one this root-owned executable lies in, never a path from the caller.
  Result<fs::path> bundle = bundle_path_from_executable(executable);
  if (!bundle) return std::unexpected(bundle.error());
  // Before anything is read: the folders down to the bundle, and this executable in it, must be
  // root's alone.
  if (Result<UniqueFd> checked = open_root_only_path(executable, RootOnlyKind::kFile); !checked) {
    return std::unexpected(checked.error());
  }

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
  if (Result<void> text = check_signature_text(*signature); !text)
    return std::unexpected(text.error());
  UpdateOffer offer;
  offer.current_version = config.version.to_string();
  offer.version = announced->to_string();
  offer.signature.assign(signature->begin(), signature->end());
  if (Result<void> verified = verify_update_signature(*archive, offer, config.updater.pubkey,
                                                      config.updater.require_signed_version);
      !verified) {
    return std::unexpected(verified.error());
  }
  InstallerOptions options;
  options.executable_name = executable.filename().string();
  options.program_library = program_library_name();
  return root_install_bundle(*archive, *bundle, options);
}

int administrator_install_main(const std::vector<std::string>& args, const EmbeddedConfig& config) {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) {
    std::fprintf(stderr, "%s\n", escape_log_text(ec.message()).c_str());
    return 1;
  }
  Result<RootInstallation> done = administrator_install(args, exe, config);
  if (!done) {
    std::fprintf(stderr, "%s\n", escape_log_text(done.error().message).c_str());
    return 1;
  }
  if (args.size() == 1) return 0;  // the roll-back
  Result<fs::path> bundle = bundle_path_from_executable(exe);
  if (!bundle) return 1;
  if (!done->not_kept.empty()) {
    std::printf("%s%s\n", std::string(kNoticePrefix).c_str(),
                escape_log_text(done->not_kept).c_str());
  }
  // Another user's update of the same bundle may replace the kept folder while this one waits;
  // only the folder this installation kept is this verdict's to remove.
  const std::optional<KeptFolderId> kept = done->kept;
  // The previous bundle stays until the user's side has seen the new release run.
  std::printf("%s\n", std::string(kInstalledLine).c_str());
  std::fflush(stdout);
  if (read_verdict(kVerdictLimit) != kRunningVerdict || !kept) return 0;
  if (Result<void> discarded = root_discard_previous(*bundle, kept); !discarded) {
    std::fprintf(stderr, "%s\n", escape_log_text(discarded.error().message).c_str());
    return 1;
  }
  return 0;
}

}  // namespace orvel
