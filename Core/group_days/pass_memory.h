// What passes carry from one to the next: each date's watermark, how far
// below it the look-back reaches, and which ids within that reach have been
// copied. Pure bookkeeping: no I/O, no clock.
//
// Rows commit out of id order (InnoDB hands out ids at insert, not at
// commit; Galera nodes interleave theirs), so a row may become visible after
// a higher id was copied and the watermark moved past it. Each date is
// therefore selected twice: once from its watermark, for the new rows, as
// the service always did, and once from the watermark as it stood
// kLookBackPasses passes ago, for the rows that arrived late. A row at or
// below the watermark is written only when no pass has copied it yet. A
// date's last hour arrives after midnight, so the passes of a date's first
// hour also select the date before.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "copied_ids.h"
#include "local_date.h"

namespace group_days {

// Passes a row may commit after a higher id was copied and still be copied.
inline constexpr std::size_t kLookBackPasses = 3;

// The two dates a pass may select, from one reading of the clock.
struct PassDates {
  localdate::Date today;
  // The local date an hour before the pass began: the previous date in the
  // first hour of today, else today.
  localdate::Date date_an_hour_before;
};

// What a select of a pass is for.
enum class SelectKind {
  new_rows,   // from the date's watermark: every delivered row is new
  look_back,  // from the look-back's bound: the late rows below the watermark
};

// One select of a pass.
struct DaySelect {
  localdate::Date date;
  SelectKind kind = SelectKind::new_rows;
  std::int64_t from = 0;       // the select's LAST_ID: rows above it are delivered
  std::int64_t watermark = 0;  // the date's watermark as the pass began
};

class PassMemory;

// The accepted rows of one select, in delivery order: which ones are written,
// and what the select leaves for the next pass. Its per-row members are
// inline, below PassMemory: a call each per row would cost more than their
// work.
class SelectBook {
 public:
  SelectBook(PassMemory& memory, std::size_t index, const DaySelect& select);
  // Accepted row `id` of pair (`meter`, `parameter`): true when its update is
  // to be sent. Every row of the new rows' select is, and moves the watermark.
  bool should_write(std::int64_t id, std::int64_t meter, std::int64_t parameter);
  // The row last given to should_write was delivered again by the look-back.
  bool reread() const { return look_back_; }
  // The update of the row last to be written succeeded, or failed.
  void update_done(bool ok) { update_done(id_, ok); }
  // The update of written row `id` succeeded, or failed: its answer may
  // come after later rows were given to should_write.
  void update_done(std::int64_t id, bool ok);
  // The select was read to its end.
  void read_to_end();

 private:
  void update_failed(std::int64_t id);

  PassMemory& memory_;
  std::size_t index_;
  std::int64_t watermark_;  // the date's as the pass began
  bool look_back_;
  // Where this select leaves the date's watermark (new rows) or look-back
  // bound (late rows): below every row whose update failed, so that the
  // next pass selects it again.
  std::int64_t last_id_;
  std::int64_t hold_ = std::numeric_limits<std::int64_t>::max();
  std::int64_t id_ = 0;
  bool above_watermark_ = false;
  // A pair's rows come together, in hour order; meter 0 is never accepted.
  std::int64_t pair_meter_ = 0;
  std::int64_t pair_parameter_ = 0;
  bool pair_written_ = false;
};

class PassMemory {
 public:
  // A service's first pass: watermark 0, nothing copied.
  PassMemory() = default;

  // Settles the dates of a pass and gives its selects: today's new rows and
  // then its look-back, and in the first hour of a date the same for the
  // previous date. A look-back that would reach no lower than the watermark
  // is left out.
  std::span<const DaySelect> begin_pass(const PassDates& dates);
  // Whether row `id` was copied by an earlier select (ids are unique across
  // dates).
  bool copied(std::int64_t id) const { return copied_.contains(id); }
  // An update of row `id` succeeded.
  void note_copied(std::int64_t id) { copied_.add(id); }
  // An update of row `id` by a look-back succeeded: a copy once that select
  // is read to its end. Cut short, it may have written a pair's late row and
  // not yet the pair's later hours after it, and the next pass must write
  // them all again.
  void note_copied_by_look_back(std::int64_t id) { look_back_copied_.add(id); }
  // An update of row `id` failed: it counts as not copied.
  void note_not_copied(std::int64_t id) { copied_.remove(id); }
  // Select `index` of begin_pass was read to its end. Of a new rows' select,
  // `value` is the date's watermark from now on; of a look-back, the
  // highest bound its date's look-back may have next (below its late rows
  // whose update failed). A select that failed or broke off is not ended:
  // its date's look-back then still reaches as far as before, since the
  // rows it missed may lie anywhere in it.
  void end_select(std::size_t index, std::int64_t value);
  // Drops the copied ids that no later select can deliver.
  void end_pass();

  // Copied ids kept for the look-back, for the SIGQUIT dump.
  std::size_t copied_kept() const { return copied_.count(); }

 private:
  struct Day {
    localdate::Date date;
    std::int64_t last_id = 0;
    // Watermarks at the start of the last kLookBackPasses passes that read
    // this date to the end, oldest first.
    std::array<std::int64_t, kLookBackPasses> starts{};
    // At or below the lowest late row whose update failed in the last pass
    // that read the look-back to the end.
    std::int64_t hold = std::numeric_limits<std::int64_t>::max();
    static Day first_seen(const localdate::Date& date);
    std::int64_t bound() const;
  };
  // The selects of `day`, today's or (`before`) the previous date's, into
  // selects_, with which of the two they belong to.
  void add_selects(const Day& day, bool before);
  std::int64_t floor() const;

  std::optional<Day> today_;
  std::optional<Day> before_;  // the previous date, in the first hour of today
  std::array<DaySelect, 4> selects_{};
  std::array<bool, 4> before_of_{};  // select i is of the previous date
  std::size_t select_count_ = 0;
  CopiedIds copied_;
  // The ids the running look-back wrote.
  CopiedIds look_back_copied_;
};

inline bool SelectBook::should_write(std::int64_t id, std::int64_t meter, std::int64_t parameter) {
  if (meter != pair_meter_ || parameter != pair_parameter_) {
    pair_meter_ = meter;
    pair_parameter_ = parameter;
    pair_written_ = false;
  }
  id_ = id;
  above_watermark_ = id > watermark_;
  if (above_watermark_) {
    if (!look_back_) {
      last_id_ = id;
    } else if (!pair_written_) {
      // The new rows' select of this pass had it.
      return false;
    }
  } else if (!pair_written_ && memory_.copied(id)) {
    // Copied before, and no earlier row of its pair was written now, so the
    // day rows already end with it.
    return false;
  }
  pair_written_ = true;
  return true;
}

inline void SelectBook::update_done(std::int64_t id, bool ok) {
  if (ok) [[likely]] {
    if (look_back_) {
      memory_.note_copied_by_look_back(id);
    } else {
      memory_.note_copied(id);
    }
  } else {
    update_failed(id);
  }
}

}  // namespace group_days
