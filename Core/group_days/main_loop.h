// The endless cycle of passes and sleeps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "pass_memory.h"

namespace group_days {

// The pause after every pass, whatever the pass did.
inline constexpr std::chrono::seconds kPassInterval{300};

// Runs one pass with what the passes before it left in `memory`.
using PassFn = std::function<void(PassMemory& memory)>;
// Sleeps for the given time.
using SleepFn = std::function<void(std::chrono::nanoseconds)>;

// One pass, then one sleep of `interval`.
void one_cycle(const PassFn& pass, PassMemory& memory, std::chrono::nanoseconds interval,
               const SleepFn& sleep);

// one_cycle for ever, starting with an empty memory (watermark 0). Only a
// signal ends it.
[[noreturn]] void run_forever(const PassFn& pass, std::chrono::nanoseconds interval,
                              const SleepFn& sleep);

// Sleeps `d` on the monotonic clock to an absolute deadline, resuming after
// interruptions, so it never ends early and clock changes do not move it.
void sleep_monotonic(std::chrono::nanoseconds d);

}  // namespace group_days
