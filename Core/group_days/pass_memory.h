// What passes carry from one to the next: each date's watermark, how far
// below it the select looks back, and which ids within that reach have been
// copied. Pure bookkeeping: no I/O, no clock.
//
// Rows commit out of id order (InnoDB hands out ids at insert, not at
// commit; Galera nodes interleave theirs), so a row may become visible after
// a higher id was copied and the watermark moved past it. The select
// therefore reaches down to the watermark as it stood kLookBackPasses
// passes ago, and a row at or below the watermark is written only when no
// pass has copied it yet. A date's last hour arrives after midnight, so the
// passes of a date's first hour also select the date before.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "local_date.h"

namespace group_days {

// Passes a row may commit after a higher id was copied and still be copied.
inline constexpr std::size_t kLookBackPasses = 3;
// Copied ids remembered at most (8 bytes each, the room reserved once but
// touched only as it fills). Ids beyond it are forgotten and then count as
// not copied: an update too many, never one too few.
inline constexpr std::size_t kMaxRememberedIds = std::size_t{1} << 20;

// The two dates a pass may select, from one reading of the clock.
struct PassDates {
  localdate::Date today;
  localdate::Date hour_ago;  // the local date an hour before; today's past the first hour
};

// One select of a pass.
struct DaySelect {
  localdate::Date date;
  std::int64_t from = 0;       // the select's LAST_ID: rows above it are delivered
  std::int64_t watermark = 0;  // rows above it are new and move it
};

class PassMemory;

// The accepted rows of one select, in delivery order: which ones are written,
// and the watermark they leave. Its per-row members are inline, below
// PassMemory: a call each per row would cost more than their work.
class SelectBook {
 public:
  SelectBook(PassMemory& memory, std::size_t index, const DaySelect& select);
  // Accepted row `id` of pair (`meter`, `parameter`): true when it is to be
  // written. A row above the watermark always is, and moves it.
  bool take(std::int64_t id, std::int64_t meter, std::int64_t parameter);
  // The row last taken lay at or below the watermark: the look-back's.
  bool reread() const { return !fresh_; }
  // The update of the row last taken to be written succeeded, or failed.
  void written(bool ok);
  // The select was read to its end.
  void end();

 private:
  PassMemory& memory_;
  std::size_t index_;
  std::int64_t start_;
  std::int64_t last_id_;
  // Below every new row whose update failed, so the next pass selects it again.
  std::int64_t ceiling_;
  std::int64_t id_ = 0;
  bool fresh_ = false;
  // A pair's rows come together, in hour order; meter 0 is never accepted.
  std::int64_t pair_meter_ = 0;
  std::int64_t pair_parameter_ = 0;
  bool pair_written_ = false;
};

class PassMemory {
 public:
  // A service's first pass: watermark 0, nothing copied.
  PassMemory() = default;
  // A memory whose watermark for `date` is `last_id`, with no look-back yet:
  // its first pass selects exactly the rows above `last_id`.
  static PassMemory starting_at(const localdate::Date& date, std::int64_t last_id);

  // Settles the dates of a pass and gives its selects, today's first and then,
  // in the first hour of a date, the previous date's.
  std::span<const DaySelect> begin_pass(const PassDates& dates);
  // Whether an earlier pass copied row `id` (ids are unique across dates;
  // a pass delivers each id once).
  bool copied(std::int64_t id) const;
  // An update of row `id` succeeded.
  void note_copied(std::int64_t id) {
    if (fresh_.size() < fresh_.capacity()) fresh_.push_back(id);
  }
  // Select `index` of begin_pass was read to its end and gives back the
  // watermark `last_id`. A select that failed or broke off is not ended: its
  // date's look-back then still reaches as far as before, since the rows
  // it missed may lie anywhere in it.
  void end_select(std::size_t index, std::int64_t last_id);
  // Files this pass's copies and drops what no later select can deliver.
  void end_pass();

  // The watermark of `date`, or nullopt when no pass keeps one for it.
  std::optional<std::int64_t> last_id(const localdate::Date& date) const;
  // Copied ids remembered now.
  std::size_t remembered() const { return ids_.size(); }

 private:
  struct Day {
    localdate::Date date;
    std::int64_t last_id = 0;
    // Watermarks at the start of the last kLookBackPasses passes that read
    // this date to the end, oldest first.
    std::array<std::int64_t, kLookBackPasses> starts{};
    static Day fresh(const localdate::Date& date, std::int64_t last_id);
    DaySelect begin() const;
  };

  std::optional<Day> today_;
  std::optional<Day> before_;  // the previous date, in the first hour of today
  std::array<DaySelect, 2> selects_{};
  // Ids copied before this pass, ascending; this pass's copies, as they came.
  std::vector<std::int64_t> ids_;
  std::vector<std::int64_t> fresh_;
};

inline bool SelectBook::take(std::int64_t id, std::int64_t meter, std::int64_t parameter) {
  if (meter != pair_meter_ || parameter != pair_parameter_) {
    pair_meter_ = meter;
    pair_parameter_ = parameter;
    pair_written_ = false;
  }
  id_ = id;
  fresh_ = id > start_;
  if (fresh_) {
    last_id_ = id;
  } else if (!pair_written_ && memory_.copied(id)) {
    // Copied before, and no earlier row of its pair was written now, so the
    // day rows already end with it.
    return false;
  }
  pair_written_ = true;
  return true;
}

inline void SelectBook::written(bool ok) {
  if (ok) [[likely]] {
    memory_.note_copied(id_);
  } else if (fresh_) {
    // A new row's id lies above the start, so the watermark never falls.
    ceiling_ = std::min(ceiling_, id_ - 1);
  }
}

}  // namespace group_days
