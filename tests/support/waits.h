// Waiting for a condition, never for a fixed time, and the conditions of a
// process that tests wait for.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace gdtest {

using Pause = std::function<void(std::chrono::milliseconds)>;

// Asks `done` until it holds or `limit` passes, with `every` between asks,
// spent in `pause` when given (collecting a service's output, say); true
// when it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(10),
                std::chrono::milliseconds every = std::chrono::milliseconds(20),
                const Pause& pause = {});

// The state letter of /proc/PID/stat; 0 when the process is gone.
char process_state(pid_t pid);
bool running(pid_t pid);
// Blocked in clock_nanosleep: the service makes that call for its sleep
// between passes only.
bool asleep(pid_t pid);
// Blocked reading descriptor `fd`.
bool reading(pid_t pid, int fd);

}  // namespace gdtest
