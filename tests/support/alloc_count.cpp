// The replaced global operator new behind AllocWatch, and OpenSSL's
// allocation functions, which call malloc and never operator new.
#include "alloc_count.h"

#include <cstdlib>
#include <new>

#include "net/openssl_blocks.h"

// The replacement pairs malloc with free itself; g++ cannot see that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {

thread_local bool t_watching = false;
thread_local long t_count = 0;
thread_local std::size_t t_largest = 0;
thread_local std::size_t t_refuse_above = 0;  // 0: refuse nothing
thread_local gdtest::AllocWatch::OpenSsl t_openssl;

void note(std::size_t n) {
  if (!t_watching) return;
  ++t_count;
  if (n > t_largest) t_largest = n;
}

void note_openssl(std::size_t n) {
  if (!t_watching) return;
  note(n);
  ++t_openssl.count;
  if (n > t_openssl.largest) t_openssl.largest = n;
}

void* openssl_malloc(std::size_t n, const char* /*file*/, int /*line*/) {
  note_openssl(n);
  void* p = std::malloc(n);
  if (t_watching && p != nullptr) ++t_openssl.held;
  return p;
}
// A realloc may move the block: counted as an allocation, whatever its size.
void* openssl_realloc(void* p, std::size_t n, const char* /*file*/, int /*line*/) {
  note_openssl(n);
  void* moved = std::realloc(p, n);
  if (t_watching && p == nullptr && moved != nullptr) ++t_openssl.held;
  return moved;
}
void openssl_free(void* p, const char* /*file*/, int /*line*/) {
  if (t_watching && p != nullptr) --t_openssl.held;
  std::free(p);
}

// Set at start-up, before OpenSSL's first allocation: after it, OpenSSL
// keeps its own functions. The service's cache of small blocks goes over
// the counters, as over malloc in the service (their blocks are malloc's):
// what is counted is what reaches them.
const bool kOpenSslCounted =
    mysql::detail::cache_small_openssl_blocks_over({openssl_malloc, openssl_realloc, openssl_free});

}  // namespace

void* operator new(std::size_t n) {
  note(n);
  if (t_watching && t_refuse_above != 0 && n > t_refuse_above) throw std::bad_alloc();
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
  t_openssl = {};
  t_watching = true;
}

AllocWatch::~AllocWatch() { stop(); }

void AllocWatch::stop() {
  t_watching = false;
  t_refuse_above = 0;
}

long AllocWatch::count() const { return t_count; }

std::size_t AllocWatch::largest() const { return t_largest; }

AllocWatch::OpenSsl AllocWatch::openssl() const { return t_openssl; }

bool AllocWatch::counts_openssl() { return kOpenSslCounted; }

}  // namespace gdtest
