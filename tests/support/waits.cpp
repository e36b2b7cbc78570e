// Polling loops and /proc/PID/{stat,syscall}.
#include "waits.h"

#include <sys/syscall.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace gdtest {
namespace {

// Polls conditions against a deadline and reads a process's condition from /proc. A file that
// cannot be opened yields an empty string, which process_state turns into 0 and running into
// false, so a vanished process needs no separate check.
std::string proc_file(pid_t pid, const char* name) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + name);
  std::ostringstream text;
  text << f.rdbuf();
  return text.str();
}

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit,
                std::chrono::milliseconds every, const Pause& pause) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // Checked after `done`, so the condition is asked at least once, even with a limit of zero,
    // and again after the last pause.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (pause) {
      pause(every);
    } else {
      std::this_thread::sleep_for(every);
    }
  }
  return true;
}

char process_state(pid_t pid) {
  const std::string stat = proc_file(pid, "stat");
  const auto close_paren = stat.rfind(')');
  // The process name may itself hold blanks and parentheses, so the last ')' counts: "42 (a) b) S
  // 1" gives 'S'.
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '\0'
                                                                            : stat[close_paren + 2];
}

bool running(pid_t pid) {
  const char s = process_state(pid);
  // A zombie has ended but is not yet collected by its parent.
  return s != 0 && s != 'Z' && s != 'X';
}

bool asleep(pid_t pid) {
  std::istringstream in(proc_file(pid, "syscall"));
  long nr = -1;
  in >> nr;
  return nr == SYS_clock_nanosleep;
}

bool reading(pid_t pid, int fd) {
  std::istringstream in(proc_file(pid, "syscall"));
  long nr = -1;
  std::string arg;
  in >> nr >> arg;
  // The arguments are in hexadecimal with a 0x prefix, which strtol accepts in base 16: "0x1f" is
  // descriptor 31.
  return (nr == SYS_read || nr == SYS_recvfrom) && std::strtol(arg.c_str(), nullptr, 16) == fd;
}

}  // namespace gdtest
