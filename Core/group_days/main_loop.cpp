// Main loop: pass, sleep, repeat.
#include "main_loop.h"

#include <time.h>

#include <cerrno>

#include "service_state.h"

namespace group_days {

void one_cycle(const PassFn& pass, PassMemory& memory, std::chrono::nanoseconds interval,
               const SleepFn& sleep) {
  note_phase(Phase::passing);
  pass(memory);
  note_pass_done();
  note_phase(Phase::sleeping);
  sleep(interval);
}

void run_forever(const PassFn& pass, std::chrono::nanoseconds interval, const SleepFn& sleep) {
  PassMemory memory;
  for (;;) one_cycle(pass, memory, interval, sleep);
}

void sleep_monotonic(std::chrono::nanoseconds d) {
  constexpr long kNanosPerSecond = 1'000'000'000;
  if (d <= std::chrono::nanoseconds::zero()) return;
  timespec deadline{};
  (void)clock_gettime(CLOCK_MONOTONIC, &deadline);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  deadline.tv_sec += static_cast<time_t>(secs.count());
  deadline.tv_nsec += static_cast<long>((d - secs).count());
  if (deadline.tv_nsec >= kNanosPerSecond) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= kNanosPerSecond;
  }
  // clock_nanosleep gives its error as the result, not through errno.
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
}

}  // namespace group_days
