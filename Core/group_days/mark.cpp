// Progress mark writer: one system call per mark while the reader lives.
#include "mark.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace group_days {

void write_mark_to(int fd) {
  if (write(fd, ".", 1) >= 0 || errno != EPIPE) return;
  // The dead pipe left a SIGPIPE pending; a later write that must end the
  // process raises its own, so this one must not linger.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  const timespec zero{};
  while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

void write_mark() { write_mark_to(2); }

}  // namespace group_days
