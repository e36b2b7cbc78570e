// Marks, must-write lines and the SIGPIPE mask they depend on.
#include "output.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace group_days::output {
namespace {

sigset_t pipe_only() {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGPIPE);
  return s;
}

// The write's own SIGPIPE is pending while blocked; unblocking delivers it.
void end_by_sigpipe() {
  const sigset_t pipe = pipe_only();
  sigset_t old;
  pthread_sigmask(SIG_UNBLOCK, &pipe, &old);
  (void)raise(SIGPIPE);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);  // still here: ignored or handled
}

enum class ShortWrite { lose_rest, write_rest };

void write_dying(int fd, std::string_view text, ShortWrite rest) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) {
      end_by_sigpipe();
      return;
    }
    if (n <= 0 || rest == ShortWrite::lose_rest) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

void set_up() {
  const sigset_t pipe = pipe_only();
  sigprocmask(SIG_SETMASK, &pipe, nullptr);
  struct sigaction sa{};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void write_mark_to(int fd) {
  if (write(fd, ".", 1) >= 0 || errno != EPIPE) return;
  // The dead pipe left a SIGPIPE pending; a later write that must end the
  // process raises its own, so this one must not linger.
  const sigset_t pipe = pipe_only();
  const timespec zero{};
  while (sigtimedwait(&pipe, nullptr, &zero) < 0 && errno == EINTR) {
  }
}

void write_mark() { write_mark_to(2); }

void write_or_die(int fd, std::string_view text) { write_dying(fd, text, ShortWrite::write_rest); }

void client_line(std::string_view line) { write_dying(2, line, ShortWrite::lose_rest); }

}  // namespace group_days::output
