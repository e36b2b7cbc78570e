// Signal set-up and the SIGQUIT dump. The handler does only async-signal-safe
// work: plain writes, lock-free atomics and a backtrace primed at start.
#include "service_state.h"

#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <span>

#include "mysql_client.h"
#include "output.h"

namespace group_days {
namespace {

volatile std::sig_atomic_t g_phase = static_cast<std::sig_atomic_t>(Phase::starting);
std::atomic<std::uint64_t> g_passes_done{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free,
              "the SIGQUIT handler reads the pass count");

// Room for the last pass's account in the dump; a longer one is cut there.
constexpr std::size_t kSummaryRoom = 512;
// Decimal digits of the largest 64-bit number, and some to spare.
constexpr std::size_t kNumberRoom = 24;
// Frames of the dump's backtrace; the service's stack is shallow.
constexpr int kBacktraceDepth = 64;

// Two copies of the last pass's account: the loop writes the one the
// handler is not pointed at, then points it there.
struct Summary {
  char text[kSummaryRoom];
  std::size_t len;
};
Summary g_summaries[2] = {};
volatile std::sig_atomic_t g_summary = 0;

void put(const char* text, std::size_t len) {
  while (len > 0) {
    const ssize_t n = write(2, text, len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text += n;
    len -= static_cast<std::size_t>(n);
  }
}

void put(const char* text) { put(text, strlen(text)); }

void put_number(std::uint64_t v) {
  char buf[kNumberRoom];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  put(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void on_quit(int /*sig*/) {
  // Marks carry no line feed; start the dump on a line of its own.
  put("\ngroup_days: SIGQUIT, pid ");
  put_number(static_cast<std::uint64_t>(getpid()));
  put("\nstate: ");
  switch (static_cast<Phase>(g_phase)) {
    case Phase::starting:
      put("starting");
      break;
    case Phase::passing:
      put("in a pass");
      break;
    case Phase::sleeping:
      put("asleep between passes");
      break;
  }
  put("\npasses completed: ");
  put_number(g_passes_done.load(std::memory_order_relaxed));
  const Summary& last = g_summaries[g_summary];
  if (last.len > 0) {
    put("\nlast pass: ");
    put(last.text, last.len);
  }
  put("\nbacktrace:\n");
  void* frames[kBacktraceDepth];
  const int depth = backtrace(frames, kBacktraceDepth);
  backtrace_symbols_fd(frames, depth, 2);
  _exit(2);
}

void set_disposition(int sig, void (*handler)(int)) {
  struct sigaction sa{};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

bool inherited_ignored(int sig) {
  struct sigaction old{};
  return sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN;
}

}  // namespace

void set_up_signals() {
  // The first backtrace() loads the unwinder; doing it here keeps that
  // (allocating, locking) work out of the handler.
  void* frame[1];
  backtrace(frame, 1);

  output::set_up();

  // nohup and friends ignore SIGHUP on purpose; respect that.
  for (const int sig : {SIGHUP, SIGINT}) {
    if (!inherited_ignored(sig)) set_disposition(sig, SIG_DFL);
  }
  set_disposition(SIGTERM, SIG_DFL);
  set_disposition(SIGUSR1, SIG_IGN);
  set_disposition(SIGUSR2, SIG_IGN);

  struct sigaction quit{};
  quit.sa_handler = on_quit;
  sigemptyset(&quit.sa_mask);
  // A dead stderr reader must not turn the dump's exit status 2 into
  // SIGPIPE; blocked already, and kept so should the mask ever change.
  sigaddset(&quit.sa_mask, SIGPIPE);
  sigaction(SIGQUIT, &quit, nullptr);
}

void note_phase(Phase phase) { g_phase = static_cast<std::sig_atomic_t>(phase); }

void note_pass_done() { g_passes_done.fetch_add(1, std::memory_order_relaxed); }

void note_last_pass(std::string_view summary) {
  const int spare = 1 - g_summary;
  Summary& s = g_summaries[spare];
  // Bounded by the rule of every operator's line, which the account's
  // texts of outside origin have passed already.
  s.len = mysql::one_line_into(s.text, summary);
  std::atomic_signal_fence(std::memory_order_release);
  g_summary = spare;
}

}  // namespace group_days
