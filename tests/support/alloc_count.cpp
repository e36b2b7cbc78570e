// The replaced global operator new behind AllocWatch.
#include "alloc_count.h"

#include <cstdlib>
#include <new>

// The replacement pairs malloc with free itself; g++ cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

thread_local bool t_watching = false;
thread_local long t_count = 0;
thread_local std::size_t t_largest = 0;
thread_local std::size_t t_refuse_above = 0;  // 0: refuse nothing

}  // namespace

void* operator new(std::size_t n) {
  if (t_watching) {
    ++t_count;
    if (n > t_largest) t_largest = n;
    if (t_refuse_above != 0 && n > t_refuse_above) throw std::bad_alloc();
  }
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// The analyzer cannot pair these with the replaced operator new above.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDelete)
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
// NOLINTEND(clang-analyzer-cplusplus.NewDelete)

namespace gdtest {

AllocWatch::AllocWatch(std::size_t refuse_above) {
  t_count = 0;
  t_largest = 0;
  t_refuse_above = refuse_above;
  t_watching = true;
}

AllocWatch::~AllocWatch() { stop(); }

void AllocWatch::stop() {
  t_watching = false;
  t_refuse_above = 0;
}

long AllocWatch::count() const { return t_count; }

std::size_t AllocWatch::largest() const { return t_largest; }

}  // namespace gdtest
