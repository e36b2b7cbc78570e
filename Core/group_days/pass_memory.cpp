// The bookkeeping of watermarks, look-back and copied ids.
#include "pass_memory.h"

#include <algorithm>
#include <iterator>

namespace group_days {

PassMemory::Day PassMemory::Day::first_seen(const localdate::Date& date) {
  Day d;
  d.date = date;
  return d;
}

std::int64_t PassMemory::Day::bound() const {
  // The watermark never falls, so the oldest start is the lowest.
  return std::min({starts.front(), last_id, hold});
}

void PassMemory::add_selects(const Day& day, bool before) {
  const std::int64_t bound = day.bound();
  selects_[select_count_] = DaySelect{day.date, SelectKind::new_rows, day.last_id, day.last_id};
  before_of_[select_count_++] = before;
  if (bound >= day.last_id) return;
  selects_[select_count_] = DaySelect{day.date, SelectKind::look_back, bound, day.last_id};
  before_of_[select_count_++] = before;
}

std::span<const DaySelect> PassMemory::begin_pass(const PassDates& dates) {
  if (!today_) {
    today_ = Day::first_seen(dates.today);
  } else if (today_->date != dates.today) {
    // A new date keeps the ids' watermark and reach: its rows come after
    // the old ones. Failed late rows are the old date's.
    before_ = today_;
    today_->date = dates.today;
    today_->hold = std::numeric_limits<std::int64_t>::max();
  }
  const bool first_hour = dates.date_an_hour_before != dates.today;
  if (!first_hour) {
    before_.reset();
  } else if (!before_ || before_->date != dates.date_an_hour_before) {
    // After a start (or a clock that jumped) nothing of that date is known.
    before_ = Day::first_seen(dates.date_an_hour_before);
  }
  select_count_ = 0;
  add_selects(*today_, false);
  if (before_) add_selects(*before_, true);
  return {selects_.data(), select_count_};
}

void PassMemory::end_select(std::size_t index, std::int64_t value) {
  if (index >= select_count_) return;
  std::optional<Day>& slot = before_of_[index] ? before_ : today_;
  if (!slot) return;
  Day& day = *slot;
  const DaySelect& sel = selects_[index];
  if (sel.kind == SelectKind::new_rows) {
    day.last_id = value;
    // The date's pass ends with its look-back, when it has one.
    if (index + 1 < select_count_ && selects_[index + 1].kind == SelectKind::look_back) return;
  } else {
    day.hold = value;
    copied_.add_from(look_back_copied_);
    look_back_copied_.clear();
  }
  std::shift_left(day.starts.begin(), day.starts.end(), 1);
  day.starts.back() = sel.watermark;
}

std::int64_t PassMemory::floor() const {
  std::int64_t f = today_ ? today_->bound() : 0;
  if (before_) f = std::min(f, before_->bound());
  return f;
}

void PassMemory::end_pass() {
  // A look-back that did not end leaves its rows to be written again.
  look_back_copied_.clear();
  // No later select reaches at or below the lowest bound.
  copied_.drop_through(floor());
}

SelectBook::SelectBook(PassMemory& memory, std::size_t index, const DaySelect& select)
    : memory_(memory),
      index_(index),
      watermark_(select.watermark),
      look_back_(select.kind == SelectKind::look_back),
      last_id_(select.watermark) {}

void SelectBook::update_failed(std::int64_t id) {
  // Not a copy, whatever an earlier pass wrote: the next pass writes it
  // again. A new row's id lies above the watermark, so that never falls.
  memory_.note_not_copied(id);
  hold_ = std::min(hold_, id - 1);
}

void SelectBook::read_to_end() {
  memory_.end_select(index_, look_back_ ? hold_ : std::min(last_id_, hold_));
}

}  // namespace group_days
