// The copied ids over N passes' rows, none dropped till the end, for the
// instruction check, which runs this under callgrind at N and at 4N,
// counting only inside growth_probe_measured:
//   copied_ids_growth_probe N
// Each pass adds 100 rows 64 ids apart (one in eight after the rest, as late
// rows come), asks for each of its own and the pass before's and for one
// between each, and removes one and adds it again; at the end the first
// half is dropped. Exits 0 only when every answer was right, so that a
// count is never of work that went wrong.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "copied_ids.h"
#include "growth_probe.h"

namespace {
constexpr std::int64_t kRowsAPass = 100;
constexpr std::int64_t kApart = 64;
}  // namespace

extern "C" [[gnu::noinline]] bool growth_probe_measured(group_days::CopiedIds* ids, int passes) {
  bool right = true;
  std::int64_t next = 1;
  for (int pass = 0; pass < passes; ++pass) {
    const std::int64_t first = next;
    for (std::int64_t i = 0; i < kRowsAPass; ++i, next += kApart) {
      if (i % 8 != 3) ids->add(next);
    }
    for (std::int64_t id = first + 3 * kApart; id < next; id += 8 * kApart) ids->add(id);
    const std::int64_t low = first - kRowsAPass * kApart < 1 ? 1 : first - kRowsAPass * kApart;
    for (std::int64_t id = low; id < next; id += kApart)
      right = right && ids->contains(id) && !ids->contains(id + 1);
    // A failed update, copied again.
    ids->remove(first + 50 * kApart);
    right = right && !ids->contains(first + 50 * kApart);
    ids->add(first + 50 * kApart);
  }
  const std::int64_t half = static_cast<std::int64_t>(passes / 2) * kRowsAPass;
  ids->drop_through(half * kApart);
  return right && ids->count() == static_cast<std::size_t>(passes * kRowsAPass - half);
}

int main(int argc, char** argv) {
  const auto n = growthprobe::size_from(argc == 2 ? argv[1] : "", 2);
  if (!n) {
    (void)std::fputs("usage: copied_ids_growth_probe N (N >= 2)\n", stderr);
    return 2;
  }
  group_days::CopiedIds ids;
  if (!growth_probe_measured(&ids, *n)) {
    (void)std::fputs("copied_ids_growth_probe: an answer was wrong\n", stderr);
    return 1;
  }
  return 0;
}
