// openssl_blocks.cpp: a cache of OpenSSL's small blocks. Its record layer
// takes and frees a 40-byte block for every record; kept here, they come
// back without a trip to malloc. What a block can hold, malloc itself says
// (malloc_usable_size), so blocks carry nothing extra and every other one
// goes below untouched. The cache is a fixed array under a spin flag (the
// service has one thread, a test's fake server a second), trivially
// destroyed, so that OpenSSL's own clean-up at exit still works.
#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "net/tls.h"

namespace mysql::detail {
namespace {

// The room of a kept block, as malloc reports it: OpenSSL's per-record
// blocks, and the next sizes up.
constexpr std::size_t kKeptRoomMin = 40;
constexpr std::size_t kKeptRoomMax = 72;
// Blocks kept at most; more than a record's write and read hold at once.
constexpr std::size_t kKeptBlocks = 32;

struct Functions {
  CRYPTO_malloc_fn malloc_fn = nullptr;
  CRYPTO_realloc_fn realloc_fn = nullptr;
  CRYPTO_free_fn free_fn = nullptr;
};
// What was set before the cache, called for what it does not keep.
constinit Functions g_below;

constinit std::atomic_flag g_busy;
constinit void* g_kept[kKeptBlocks] = {};
constinit std::size_t g_kept_count = 0;

class Hold {
 public:
  Hold() {
    while (g_busy.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Hold() { g_busy.clear(std::memory_order_release); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
};

bool keepable(void* p) {
  const std::size_t room = malloc_usable_size(p);
  return room >= kKeptRoomMin && room <= kKeptRoomMax;
}

void* cached_malloc(std::size_t n, const char* file, int line) {
  if (n <= kKeptRoomMax) {
    const Hold hold;
    if (g_kept_count > 0 && malloc_usable_size(g_kept[g_kept_count - 1]) >= n) {
      return g_kept[--g_kept_count];
    }
  }
  return g_below.malloc_fn(n, file, line);
}

void cached_free(void* p, const char* file, int line) {
  if (p == nullptr) return;
  if (keepable(p)) {
    const Hold hold;
    if (g_kept_count < kKeptBlocks) {
      g_kept[g_kept_count++] = p;
      return;
    }
  }
  g_below.free_fn(p, file, line);
}

// Every block came from below, kept or not: it can grow there.
void* cached_realloc(void* p, std::size_t n, const char* file, int line) {
  return g_below.realloc_fn(p, n, file, line);
}

// OpenSSL's defaults are its own entry points, which would call the cache
// again: below them, the C library's.
void* c_malloc(std::size_t n, const char* /*file*/, int /*line*/) { return std::malloc(n); }
void* c_realloc(void* p, std::size_t n, const char* /*file*/, int /*line*/) {
  return std::realloc(p, n);
}
void c_free(void* p, const char* /*file*/, int /*line*/) { std::free(p); }

}  // namespace

bool reuse_small_openssl_blocks() {
  static const bool set = [] {
    Functions f;
    CRYPTO_get_mem_functions(&f.malloc_fn, &f.realloc_fn, &f.free_fn);
    if (f.malloc_fn == nullptr || f.malloc_fn == &CRYPTO_malloc) f.malloc_fn = c_malloc;
    if (f.realloc_fn == nullptr || f.realloc_fn == &CRYPTO_realloc) f.realloc_fn = c_realloc;
    if (f.free_fn == nullptr || f.free_fn == &CRYPTO_free) f.free_fn = c_free;
    g_below = f;
    return CRYPTO_set_mem_functions(cached_malloc, cached_realloc, cached_free) == 1;
  }();
  return set;
}

}  // namespace mysql::detail
