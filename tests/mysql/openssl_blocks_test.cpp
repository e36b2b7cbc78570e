// Whether the cache of OpenSSL's small blocks goes in, built twice: over
// OpenSSL's own default functions it does; over functions set before it
// (GD_OWN_FUNCTIONS_FIRST: blocks behind a header of their own, which
// malloc_usable_size cannot read) it does not, and those stay.
#include <openssl/crypto.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include "mysql_client.h"

namespace {

#if GD_OWN_FUNCTIONS_FIRST
constexpr std::size_t kHeader = 16;
std::atomic<long> g_own_calls{0};

void* own_malloc(std::size_t n, const char* /*file*/, int /*line*/) {
  ++g_own_calls;
  auto* p = static_cast<unsigned char*>(std::malloc(n + kHeader));
  return p != nullptr ? p + kHeader : nullptr;
}
void* own_realloc(void* p, std::size_t n, const char* /*file*/, int /*line*/) {
  ++g_own_calls;
  unsigned char* base = p != nullptr ? static_cast<unsigned char*>(p) - kHeader : nullptr;
  auto* moved = static_cast<unsigned char*>(std::realloc(base, n + kHeader));
  return moved != nullptr ? moved + kHeader : nullptr;
}
void own_free(void* p, const char* /*file*/, int /*line*/) {
  if (p != nullptr) std::free(static_cast<unsigned char*>(p) - kHeader);
}

// Before OpenSSL's first allocation, in this order.
const bool kOwnSet = CRYPTO_set_mem_functions(own_malloc, own_realloc, own_free) == 1;
#endif
const bool kCached = mysql::reuse_small_openssl_blocks();

struct Functions {
  CRYPTO_malloc_fn m = nullptr;
  CRYPTO_realloc_fn r = nullptr;
  CRYPTO_free_fn f = nullptr;
};

Functions current() {
  Functions now;
  CRYPTO_get_mem_functions(&now.m, &now.r, &now.f);
  return now;
}

#if GD_OWN_FUNCTIONS_FIRST

TEST(OpenSslBlocks, NotInstalledOverFunctionsSetBefore) {
  ASSERT_TRUE(kOwnSet);
  EXPECT_FALSE(kCached);
  const Functions now = current();
  EXPECT_EQ(now.m, &own_malloc);
  EXPECT_EQ(now.r, &own_realloc);
  EXPECT_EQ(now.f, &own_free);
  // OpenSSL's blocks still come from them, and go back to them.
  const long before = g_own_calls;
  void* p = OPENSSL_malloc(40);
  ASSERT_NE(p, nullptr);
  OPENSSL_free(p);
  EXPECT_EQ(g_own_calls, before + 1);
}

#else

TEST(OpenSslBlocks, InstalledOverTheDefaults) {
  EXPECT_TRUE(kCached);
  const Functions now = current();
  EXPECT_NE(now.m, &CRYPTO_malloc);
  EXPECT_NE(now.f, &CRYPTO_free);
  // A small block freed is the next one handed out.
  void* first = OPENSSL_malloc(40);
  ASSERT_NE(first, nullptr);
  OPENSSL_free(first);
  void* again = OPENSSL_malloc(40);
  EXPECT_EQ(again, first);
  OPENSSL_free(again);
}

#endif

}  // namespace
