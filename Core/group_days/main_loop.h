// The endless cycle of passes and sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace group_days {

// The pause after every pass, whatever the pass did.
inline constexpr std::chrono::seconds kPassInterval{300};

// Runs one pass with the current watermark and gives the new one.
using PassFn = std::function<std::int64_t(std::int64_t last_id)>;
// Sleeps for the given time.
using SleepFn = std::function<void(std::chrono::nanoseconds)>;

// One pass, then one sleep of `interval`. Gives the watermark of the pass.
std::int64_t one_cycle(const PassFn& pass, std::int64_t last_id, std::chrono::nanoseconds interval,
                       const SleepFn& sleep);

// one_cycle for ever, starting at last_id 0. Only a signal ends it.
[[noreturn]] void run_forever(const PassFn& pass, std::chrono::nanoseconds interval,
                              const SleepFn& sleep);

// Sleeps `d` on the monotonic clock to an absolute deadline, resuming after
// interruptions, so it never ends early and clock changes do not move it.
void sleep_monotonic(std::chrono::nanoseconds d);

}  // namespace group_days
