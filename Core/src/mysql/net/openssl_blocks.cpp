// openssl_blocks.cpp: a cache of OpenSSL's small blocks. Its record layer
// takes and frees a 40-byte block for every record; kept here, they come
// back without a trip to malloc. What a block can hold, malloc itself says
// (malloc_usable_size), so blocks carry nothing extra and every other one
// goes below untouched; that is why the layer below must be malloc itself.
// The cache is a fixed array under a spin flag (the service has one
// thread, a test's fake server a second), trivially destroyed, so that
// OpenSSL's own clean-up at exit still works.
#include "net/openssl_blocks.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "mysql_setup.h"

namespace mysql::detail {
namespace {

// The room of a kept block, as malloc reports it: OpenSSL's per-record
// blocks, and the next sizes up.
constexpr std::size_t kKeptRoomMin = 40;
constexpr std::size_t kKeptRoomMax = 72;
// Blocks kept at most; more than a record's write and read hold at once.
constexpr std::size_t kKeptBlocks = 32;

// Called for what the cache does not keep.
constinit BlockSource g_below{};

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

// Below the cache in place of OpenSSL's defaults, which are its own entry
// points and would call the cache again: the C library's.
void* c_malloc(std::size_t n, const char* /*file*/, int /*line*/) { return std::malloc(n); }
void* c_realloc(void* p, std::size_t n, const char* /*file*/, int /*line*/) {
  return std::realloc(p, n);
}
void c_free(void* p, const char* /*file*/, int /*line*/) { std::free(p); }

}  // namespace

bool cache_small_openssl_blocks_over(const BlockSource& below) {
  static const bool set = [&below] {
    g_below = below;
    return CRYPTO_set_mem_functions(cached_malloc, cached_realloc, cached_free) == 1;
  }();
  return set;
}

bool reuse_small_openssl_blocks() {
  static const bool set = [] {
    // OpenSSL 3.0 gives its own CRYPTO_malloc, CRYPTO_realloc and
    // CRYPTO_free while nobody has set others, and they call malloc.
    // Anything else may hand out blocks malloc_usable_size cannot read.
    CRYPTO_malloc_fn m = nullptr;
    CRYPTO_realloc_fn r = nullptr;
    CRYPTO_free_fn f = nullptr;
    CRYPTO_get_mem_functions(&m, &r, &f);
    if (m != &CRYPTO_malloc || r != &CRYPTO_realloc || f != &CRYPTO_free) return false;
    return cache_small_openssl_blocks_over({c_malloc, c_realloc, c_free});
  }();
  return set;
}

}  // namespace mysql::detail

namespace mysql {

bool reuse_small_openssl_blocks() { return detail::reuse_small_openssl_blocks(); }

}  // namespace mysql
