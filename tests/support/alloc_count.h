// Every operator new of a binary that links gd_test_alloc goes through a
// counter; an AllocWatch looks at the requests of its own thread only, so
// that helper threads (a fake server's) stay out of the figures.
#pragma once

#include <cstddef>

namespace gdtest {

class AllocWatch {
 public:
  // `refuse_above` > 0: requests larger than that fail with std::bad_alloc.
  explicit AllocWatch(std::size_t refuse_above = 0);
  ~AllocWatch();
  AllocWatch(const AllocWatch&) = delete;
  AllocWatch& operator=(const AllocWatch&) = delete;

  // Ends the watch; the figures below stay as they were then.
  void stop();
  long count() const;
  std::size_t largest() const;
};

}  // namespace gdtest
