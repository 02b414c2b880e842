#include "platform/process/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace orvel {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1) {
      const int opened = open("/dev/null", O_RDWR);
      if (opened != fd) {
        std::abort();
      }
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  // On Linux the main thread's name is the name of the whole process in ps, top, pgrep and
  // system monitors, so it carries the program's name (also for the local build, whose
  // executable has another file name) rather than "main".
  prctl(PR_SET_NAME, "orvel", 0, 0, 0);
}

Result<std::string> running_executable_path() {
  std::string path(256, '\0');
  while (true) {
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length < 0) {
      return fail(std::string("cannot read /proc/self/exe: ") + std::strerror(errno));
    }
    if (static_cast<std::size_t>(length) < path.size()) {
      path.resize(static_cast<std::size_t>(length));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

}  // namespace orvel
