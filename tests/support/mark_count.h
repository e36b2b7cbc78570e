// The marks of passes run in the test's own process, counted: the pass's
// mark callback is a plain function.
#pragma once

#include <atomic>
#include <cstdint>

namespace gdtest {

inline std::atomic<std::uint64_t> g_marks{0};
inline void count_mark() { g_marks.fetch_add(1); }

}  // namespace gdtest
