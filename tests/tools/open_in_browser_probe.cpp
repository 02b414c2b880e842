// Calls open_in_browser once with its argument, says when the call came back and which
// children the process then had, and then waits until every child has been reaped. The
// integration test puts a recording xdg-open in place and decides when it may exit.

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "page/link_routing.h"

namespace {

// The children of this process, exited-but-unreaped ones included, from /proc.
std::string children() {
  std::string out;
  DIR* tasks = opendir("/proc/self/task");
  if (!tasks) return "?";
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream file(std::string("/proc/self/task/") + entry->d_name + "/children");
    std::string pids;
    std::getline(file, pids);
    out += pids;
  }
  closedir(tasks);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: orvel_open_in_browser_probe URL\n";
    return 2;
  }
  // One hand-over without user action: the first is never held back by the limits.
  orvel::open_in_browser(argv[1], /*user_action=*/false);
  std::cout << "returned children=" << children() << std::endl;
  for (int i = 0; i < 1500; ++i) {
    if (children().empty()) {
      std::cout << "reaped" << std::endl;
      return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::cout << "not reaped children=" << children() << std::endl;
  return 1;
}
