// The progress mark, and the SIGPIPE rules it shares the process with: a
// mark on a dead pipe is lost and nothing more, while a client line or the
// start-up line on a dead pipe ends the process by SIGPIPE, and the SIGQUIT
// dump still exits with 2. Each case runs in a child set up as the service is.
#include "output.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "client/log.h"
#include "service_state.h"

namespace group_days {
namespace {

using output::write_mark;
using output::write_mark_to;
using output::write_or_die;

TEST(Mark, WritesOneDotPerCall) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  write_mark_to(fds[1]);
  write_mark_to(fds[1]);
  char buf[8];  // a pipe read gives what is there, so a third byte would show
  ASSERT_EQ(read(fds[0], buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "..");
  close(fds[0]);
  close(fds[1]);
}

bool sigpipe_pending() {
  sigset_t s;
  sigpending(&s);
  return sigismember(&s, SIGPIPE) == 1;
}

bool sigpipe_blocked() {
  sigset_t mask;
  pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, SIGPIPE) == 1;
}

// Standard output and standard error both become a pipe whose reader has gone.
void dead_pipe_on_stdout_and_stderr() {
  int fds[2];
  if (pipe(fds) != 0) _exit(90);
  close(fds[0]);
  if (dup2(fds[1], 1) < 0 || dup2(fds[1], 2) < 0) _exit(91);
  close(fds[1]);
}

// A client line as the service has the client write it.
void client_line() {
  mysql::detail::Log([] { return std::tm{}; }, output::client_line)
      .line(mysql::detail::Place::query, "unexpected EOF");
}

enum class Ends { survives, by_sigpipe, with_two };

struct DeadPipeCase {
  const char* name;
  void (*act)();
  Ends ends;
};

const DeadPipeCase kDeadPipeCases[] = {
    {"marks alone",
     [] {
       for (int i = 0; i < 3; ++i) write_mark();
       // Nothing left that a later unblock could deliver, and SIGPIPE still
       // blocked for the next mark.
       _exit(sigpipe_pending() || !sigpipe_blocked() ? 1 : 0);
     },
     Ends::survives},
    {"a client line", [] { client_line(); }, Ends::by_sigpipe},
    {"marks, then a client line",
     [] {
       write_mark();
       write_mark();
       client_line();
     },
     Ends::by_sigpipe},
    {"a client line with SIGPIPE unblocked",
     [] {
       sigset_t pipe_only;
       sigemptyset(&pipe_only);
       sigaddset(&pipe_only, SIGPIPE);
       pthread_sigmask(SIG_UNBLOCK, &pipe_only, nullptr);
       client_line();
     },
     Ends::by_sigpipe},
    {"the start-up line on stdout", [] { write_or_die(1, "cannot set up\n"); }, Ends::by_sigpipe},
    {"a mark, then the start-up line",
     [] {
       write_mark();
       write_or_die(1, "cannot set up\n");
     },
     Ends::by_sigpipe},
    {"a mark, then SIGQUIT",
     [] {
       write_mark();
       (void)raise(SIGQUIT);
     },
     Ends::with_two},
};

TEST(Mark, OnADeadPipeOnlyTheMarkIsForgiven) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const DeadPipeCase& c : kDeadPipeCases) {
    SCOPED_TRACE(c.name);
    auto child = [&c] {
      set_up_signals();
      dead_pipe_on_stdout_and_stderr();
      c.act();
      _exit(3);  // lived on
    };
    switch (c.ends) {
      case Ends::survives:
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
        break;
      case Ends::by_sigpipe:
        EXPECT_EXIT(child(), ::testing::KilledBySignal(SIGPIPE), "");
        break;
      case Ends::with_two:
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(2), "");
        break;
    }
  }
}

}  // namespace
}  // namespace group_days
