// What the tests need of a pass memory beyond what the service asks of it,
// made with its public members only.
#pragma once

#include <cstdint>

#include "pass_memory.h"

namespace group_days::test {

// The watermark the next pass would select `date`'s new rows from, with
// `date` as today; the memory itself is left as it is.
inline std::int64_t watermark_of(const PassMemory& memory, const localdate::Date& date) {
  PassMemory probe = memory;
  return probe.begin_pass(PassDates{date, date}).front().from;
}

// A memory whose watermark for `date` is `last_id` and whose look-back has
// caught up with it, so that its next pass selects exactly the rows above
// `last_id`, as a pass from a bare watermark would.
inline PassMemory memory_at(const localdate::Date& date, std::int64_t last_id) {
  PassMemory memory;
  if (last_id <= 0) return memory;
  for (std::size_t pass = 0; pass <= kLookBackPasses; ++pass) {
    const auto selects = memory.begin_pass(PassDates{date, date});
    for (std::size_t i = 0; i < selects.size(); ++i) {
      SelectBook book(memory, i, selects[i]);
      if (pass == 0 && book.should_write(last_id, 1, 1)) book.update_done(true);
      book.read_to_end();
    }
    memory.end_pass();
  }
  return memory;
}

}  // namespace group_days::test
