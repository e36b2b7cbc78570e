// openssl_blocks.cpp: a cache of OpenSSL's small blocks. Its record layer
// takes and frees a 40-byte block for every record; kept here, they come
// back without a trip to malloc. Each block has a header with its room, so
// that free knows whether it may be kept; the cache is a fixed array under
// a spin flag (the service has one thread, a test's fake server a second),
// trivially destroyed, so that OpenSSL's own clean-up at exit still works.
#include <openssl/crypto.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "net/tls.h"

namespace mysql::detail {
namespace {

// Room of a kept block: OpenSSL's per-record blocks and then some.
constexpr std::size_t kSmallRoom = 64;
// Blocks kept at most; more than a record's write and read hold at once.
constexpr std::size_t kKeptBlocks = 32;
// Keeps malloc's alignment for what follows it.
constexpr std::size_t kHeader = alignof(std::max_align_t);
static_assert(kHeader >= sizeof(std::size_t));

struct Functions {
  CRYPTO_malloc_fn malloc_fn = nullptr;
  CRYPTO_realloc_fn realloc_fn = nullptr;
  CRYPTO_free_fn free_fn = nullptr;
};
// What was set before the cache, called for what it does not keep.
constinit Functions g_below;

constinit std::atomic_flag g_busy;
constinit unsigned char* g_kept[kKeptBlocks] = {};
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

unsigned char* take_kept() {
  const Hold hold;
  return g_kept_count > 0 ? g_kept[--g_kept_count] : nullptr;
}

bool keep(unsigned char* block) {
  const Hold hold;
  if (g_kept_count == kKeptBlocks) return false;
  g_kept[g_kept_count++] = block;
  return true;
}

std::size_t room_of(const void* p) {
  std::size_t room = 0;
  std::memcpy(&room, static_cast<const unsigned char*>(p) - kHeader, sizeof room);
  return room;
}

void* with_header(void* block, std::size_t room) {
  if (block == nullptr) return nullptr;
  auto* h = static_cast<unsigned char*>(block);
  std::memcpy(h, &room, sizeof room);
  return h + kHeader;
}

void* cached_malloc(std::size_t n, const char* file, int line) {
  if (n <= kSmallRoom) {
    if (unsigned char* block = take_kept()) return block + kHeader;
    n = kSmallRoom;
  }
  if (n > SIZE_MAX - kHeader) return nullptr;
  return with_header(g_below.malloc_fn(kHeader + n, file, line), n);
}

void cached_free(void* p, const char* file, int line) {
  if (p == nullptr) return;
  auto* block = static_cast<unsigned char*>(p) - kHeader;
  if (room_of(p) == kSmallRoom && keep(block)) return;
  g_below.free_fn(block, file, line);
}

void* cached_realloc(void* p, std::size_t n, const char* file, int line) {
  if (p == nullptr) return cached_malloc(n, file, line);
  const std::size_t room = room_of(p);
  if (n <= room) return p;
  if (room == kSmallRoom) {
    // A small block outgrown: it goes back to the cache, its bytes along.
    void* moved = cached_malloc(n, file, line);
    if (moved == nullptr) return nullptr;
    std::memcpy(moved, p, room);
    cached_free(p, file, line);
    return moved;
  }
  if (n > SIZE_MAX - kHeader) return nullptr;
  void* moved =
      g_below.realloc_fn(static_cast<unsigned char*>(p) - kHeader, kHeader + n, file, line);
  return with_header(moved, n);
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
