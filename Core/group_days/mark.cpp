// Progress mark writer; keeps a dead stderr reader from killing the service.
#include "mark.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace group_days {

void write_mark_to(int fd) {
  // SIGPIPE from a write is sent to the writing thread, so blocking it in
  // this thread alone is enough to keep it from ending the process.
  sigset_t pipe_only;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t old_mask;
  const bool masked = pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask) == 0;

  // A SIGPIPE already pending was not raised by this write and is left for
  // whoever blocked it.
  sigset_t pending;
  sigemptyset(&pending);
  const bool was_pending = masked && sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE);

  const ssize_t n = write(fd, ".", 1);
  const int write_errno = errno;

  if (masked) {
    if (n < 0 && write_errno == EPIPE && !was_pending) {
      const timespec zero{};
      while (sigtimedwait(&pipe_only, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  }
}

void write_mark() { write_mark_to(2); }

}  // namespace group_days
