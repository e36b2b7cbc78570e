// Every operator new of a binary that links gd_test_alloc goes through a
// counter, and so does every allocation of OpenSSL's (malloc and realloc
// through CRYPTO_malloc); an AllocWatch looks at the requests of its own
// thread only, so that helper threads (a fake server's) stay out of the
// figures.
#pragma once

#include <cstddef>

namespace gdtest {

class AllocWatch {
 public:
  // `refuse_above` > 0: requests of operator new larger than that fail with
  // std::bad_alloc (OpenSSL's are counted only).
  explicit AllocWatch(std::size_t refuse_above = 0);
  ~AllocWatch();
  AllocWatch(const AllocWatch&) = delete;
  AllocWatch& operator=(const AllocWatch&) = delete;

  // Ends the watch; the figures below stay as they were then.
  void stop();
  long count() const;
  std::size_t largest() const;

  // The part of the figures that is OpenSSL's, and the blocks it allocated
  // less those it freed (of any age) while watched.
  struct OpenSsl {
    long count = 0;
    std::size_t largest = 0;
    long held = 0;
  };
  OpenSsl openssl() const;

  // Whether OpenSSL took the counting functions: it refuses them once it
  // has allocated anything.
  static bool counts_openssl();
};

}  // namespace gdtest
