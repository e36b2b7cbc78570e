// openssl_blocks.h: the cache of OpenSSL's small blocks (openssl_blocks.cpp)
// and where it may go: only over allocation functions whose blocks are the
// C library malloc's own, since it asks malloc_usable_size of them.
#pragma once

#include <cstddef>

namespace mysql::detail {

// Allocation functions in the shape CRYPTO_set_mem_functions takes them.
struct BlockSource {
  void* (*malloc_fn)(std::size_t n, const char* file, int line);
  void* (*realloc_fn)(void* p, std::size_t n, const char* file, int line);
  void (*free_fn)(void* p, const char* file, int line);
};

// The cache installed as OpenSSL's allocation functions, over `below`,
// which hands out blocks of the C library's malloc. Tried once for the
// process, and false when OpenSSL had allocated already; a later call
// gives what the first did.
bool cache_small_openssl_blocks_over(const BlockSource& below);

// The cache over the C library's malloc, when no allocation functions were
// set before it; over any others it is not installed, and gives false.
// Once, as above.
bool reuse_small_openssl_blocks();

}  // namespace mysql::detail
