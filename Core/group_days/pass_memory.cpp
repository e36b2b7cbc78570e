// The bookkeeping of watermarks, look-back and copied ids.
#include "pass_memory.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace group_days {

PassMemory::Day PassMemory::Day::fresh(const localdate::Date& date, std::int64_t last_id) {
  Day d{date, last_id, {}};
  d.starts.fill(last_id);
  return d;
}

DaySelect PassMemory::Day::begin() const {
  // The watermark never falls, so the oldest start is the lowest.
  return DaySelect{date, std::min(starts.front(), last_id), last_id};
}

PassMemory PassMemory::starting_at(const localdate::Date& date, std::int64_t last_id) {
  PassMemory m;
  m.today_ = Day::fresh(date, last_id);
  return m;
}

std::span<const DaySelect> PassMemory::begin_pass(const PassDates& dates) {
  if (!today_) {
    today_ = Day::fresh(dates.today, 0);
  } else if (today_->date != dates.today) {
    // A new date keeps the ids' watermark: its rows come after the old ones.
    before_ = today_;
    today_->date = dates.today;
  }
  const bool first_hour = dates.hour_ago != dates.today;
  if (!first_hour) {
    before_.reset();
  } else if (!before_ || before_->date != dates.hour_ago) {
    // After a start (or a clock that jumped) nothing of that date is known.
    before_ = Day::fresh(dates.hour_ago, 0);
  }
  if (ids_.capacity() == 0) {
    // Once, so that no row and no pass size costs an allocation.
    ids_.reserve(kMaxRememberedIds);
    fresh_.reserve(kMaxRememberedIds);
  }
  selects_[0] = today_->begin();
  if (!before_) return {selects_.data(), 1};
  selects_[1] = before_->begin();
  return {selects_.data(), 2};
}

bool PassMemory::copied(std::int64_t id) const {
  // A lower bound whose steps are conditional moves, not branches: each
  // re-read row asks, and where its id falls is anybody's guess.
  if (ids_.empty()) return false;
  const std::int64_t* base = ids_.data();
  std::size_t n = ids_.size();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half - 1] < id ? base + half : base;
    n -= half;
  }
  return *base == id;
}

void PassMemory::end_select(std::size_t index, std::int64_t last_id) {
  std::optional<Day>& slot = index == 0 ? today_ : before_;
  if (!slot) return;
  Day* const day = &*slot;
  std::shift_left(day->starts.begin(), day->starts.end(), 1);
  day->starts.back() = selects_[index].watermark;
  day->last_id = last_id;
}

void PassMemory::end_pass() {
  // No later select reaches at or below the lowest start still kept.
  std::int64_t floor = today_ ? today_->starts.front() : 0;
  if (before_) floor = std::min(floor, before_->starts.front());
  const auto above = [floor](std::int64_t id) { return id > floor; };

  // The copies mostly come in id order: one look instead of a sort's
  // n log n when they do.
  if (!std::is_sorted(fresh_.begin(), fresh_.end())) std::sort(fresh_.begin(), fresh_.end());
  fresh_.erase(std::unique(fresh_.begin(), fresh_.end()), fresh_.end());
  fresh_.erase(fresh_.begin(), std::find_if(fresh_.begin(), fresh_.end(), above));
  ids_.erase(ids_.begin(), std::find_if(ids_.begin(), ids_.end(), above));
  // Forgetting the lowest ids only costs updates.
  if (fresh_.size() > kMaxRememberedIds) {
    fresh_.erase(fresh_.begin(), fresh_.end() - static_cast<std::ptrdiff_t>(kMaxRememberedIds));
  }
  const std::size_t keep = kMaxRememberedIds - fresh_.size();
  if (ids_.size() > keep) {
    ids_.erase(ids_.begin(), ids_.end() - static_cast<std::ptrdiff_t>(keep));
  }

  // Merged from the back within the room already there; mostly the new ids
  // all lie above the old ones and this is one copy.
  const std::size_t old_size = ids_.size();
  ids_.resize(old_size + fresh_.size());
  auto out = ids_.end();
  auto a = ids_.begin() + static_cast<std::ptrdiff_t>(old_size);
  auto b = fresh_.end();
  while (b != fresh_.begin()) {
    if (a != ids_.begin() && *std::prev(a) > *std::prev(b)) {
      *--out = *--a;
    } else {
      *--out = *--b;
    }
  }
  ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
  fresh_.clear();
}

std::optional<std::int64_t> PassMemory::last_id(const localdate::Date& date) const {
  if (today_ && today_->date == date) return today_->last_id;
  if (before_ && before_->date == date) return before_->last_id;
  return std::nullopt;
}

SelectBook::SelectBook(PassMemory& memory, std::size_t index, const DaySelect& select)
    : memory_(memory),
      index_(index),
      start_(select.watermark),
      last_id_(select.watermark),
      ceiling_(std::numeric_limits<std::int64_t>::max()) {}

void SelectBook::end() { memory_.end_select(index_, std::min(last_id_, ceiling_)); }

}  // namespace group_days
