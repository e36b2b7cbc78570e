// The day grouping pass over meterdatahour.
#include "day_pass.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "column_integer.h"
#include "day_text.h"

namespace group_days {
namespace {

// An hour back from a pass's start still lies on the previous date in that
// date's first hour, whatever the zone's shifts.
constexpr std::time_t kFirstHour = 3600;

// Columns in the select's order.
enum Column : std::size_t {
  kId,
  kMeterId,
  kValue,
  kParameterId,
  kYear,
  kMonth,
  kDay,
  kHour,
  kCount
};

using Record = std::array<std::int64_t, kCount>;

// Whether the pass copies the row: every column reads as an integer into
// `r` (one that does not spoils the row), and no key is zero, which would
// name no real meter reading. Read in place: no optional record is made and
// copied out.
bool read_accepted(std::span<const mysql::Value> row, Record& r) {
  if (row.size() != kCount) return false;
  for (std::size_t i = 0; i < kCount; ++i) {
    if (!read_integer(row[i], r[i])) return false;
  }
  return r[kParameterId] != 0 && r[kMeterId] != 0 && r[kYear] != 0 && r[kMonth] != 0 &&
         r[kDay] != 0 && r[kHour] != 0;
}

// Column `c` of an accepted row, its text and its number; the row has no NULL.
ColumnNumber number(std::span<const mysql::Value> row, const Record& r, Column c) {
  return ColumnNumber{row[c].value_or(std::string_view()), r[c]};
}

// The ids of the rows whose updates are in the pipeline's window, oldest
// first: a ring as large as any window.
class InFlight {
 public:
  void push(std::int64_t id) { ids_[(head_ + count_++) % ids_.size()] = id; }
  std::int64_t pop() {
    const std::int64_t id = ids_[head_];
    head_ = (head_ + 1) % ids_.size();
    --count_;
    return id;
  }
  // Forgets the newest `n`.
  void drop_newest(std::size_t n) { count_ -= std::min(n, count_); }
  bool empty() const { return count_ == 0; }

 private:
  std::array<std::int64_t, mysql::kPipelineStatements> ids_{};
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// One pass's work over its selects.
class Pass {
 public:
  Pass(mysql::Pool& db, PassMemory& memory, const PassMode& mode)
      : db_(db), memory_(memory), mode_(mode) {}

  // One select's rows; false when the pass stops with it.
  bool run(std::size_t index, const DaySelect& sel);

  PassOutcome out;

 private:
  // The outcome of row `id`'s update, which may stop the pass.
  void answered(SelectBook& book, std::int64_t id,
                std::expected<std::uint64_t, mysql::Error> outcome);
  // Reads the oldest answer of the window; false when none was left.
  bool take_answer(SelectBook& book, mysql::Pipeline& pipe);
  // Once the pass stops, nothing more is sent; what was sent is answered.
  void settle(SelectBook& book, mysql::Pipeline& pipe);

  mysql::Pool& db_;
  PassMemory& memory_;
  const PassMode& mode_;
  InFlight in_flight_;
};

void Pass::answered(SelectBook& book, std::int64_t id,
                    std::expected<std::uint64_t, mysql::Error> outcome) {
  book.update_done(id, outcome.has_value());
  if (outcome) return;
  ++out.updates_failed;
  if (mysql::server_gone(outcome.error())) {
    // Every further update would fail too, each after its own wait.
    out.stop = PassStop::server_gone;
  } else if (mysql::server_read_only(outcome.error()) && out.stop == PassStop::none) {
    // Every further update would be refused too.
    out.stop = PassStop::read_only;
  }
  out.error = std::move(outcome.error());
}

bool Pass::take_answer(SelectBook& book, mysql::Pipeline& pipe) {
  auto outcome = pipe.next();
  if (!outcome) return false;
  answered(book, in_flight_.pop(), std::move(*outcome));
  return true;
}

void Pass::settle(SelectBook& book, mysql::Pipeline& pipe) {
  if (out.stop != PassStop::none) {
    const std::size_t dropped = pipe.drop_queued();
    in_flight_.drop_newest(dropped);
    out.accepted -= dropped;
  }
  while (take_answer(book, pipe)) {
  }
}

bool Pass::run(std::size_t index, const DaySelect& sel) {
  std::string sql;
  kSelectText.fill(sql, {sel.date.year, sel.date.month, sel.date.day, sel.from});
  auto rows = db_.query(sql);
  // Nothing is shown here: the client has already logged what it could,
  // and the next pass tries again.
  if (!rows) {
    out.stop = PassStop::select_failed;
    out.error = std::move(rows.error());
    return false;
  }

  SelectBook book(memory_, index, sel);
  // The updates go out without waiting for the answers before them; their
  // rows' outcomes reach the book as the answers are read, in order.
  mysql::Pipeline pipe = db_.pipeline(mode_.window);
  const std::size_t kLongest = kUpdateText.longest();
  while (out.stop == PassStop::none) {
    // Before the rows wait on the network every update is answered: the
    // updates' connection is idle while the select waits, and the last
    // ones go out while its result is open. Those sent are answered before
    // the queued go, which a refusal among them would keep back.
    if (!rows->next_received()) {
      if (!in_flight_.empty()) {
        while (out.stop == PassStop::none && pipe.pending() > pipe.queued() &&
               take_answer(book, pipe)) {
        }
        while (out.stop == PassStop::none && take_answer(book, pipe)) {
        }
        if (out.stop != PassStop::none) break;
      }
      if (!rows->next()) break;
    }
    ++out.delivered;
    mode_.mark();
    const std::span<const mysql::Value> row = rows->row();
    Record rec;
    if (!read_accepted(row, rec)) continue;
    const bool write = book.should_write(rec[kId], rec[kMeterId], rec[kParameterId]);
    if (book.reread()) ++out.reread;
    if (!write) continue;
    ++out.accepted;
    if (!mode_.send_updates) continue;
    const std::array<ColumnNumber, 6> numbers{
        number(row, rec, kValue), number(row, rec, kMeterId), number(row, rec, kParameterId),
        number(row, rec, kYear),  number(row, rec, kMonth),   number(row, rec, kDay)};
    // Written where it is sent from: no text of its own to copy there.
    // The count of changed rows does not matter: a day row that does not
    // exist is not created.
    auto text = [&](char* room) { return kUpdateText.write(room, numbers); };
    if (pipe.add(kLongest, text)) [[likely]] {
      in_flight_.push(rec[kId]);
      // The oldest answers make room for the next row's update; a failure
      // known already is taken at once.
      while (out.stop == PassStop::none && pipe.answer_due(kLongest) && take_answer(book, pipe)) {
      }
    } else {
      // No window to be had: the update alone, once every answer before it is in.
      settle(book, pipe);
      if (out.stop == PassStop::none) {
        answered(book, rec[kId], db_.exec_written(kLongest, text));
      } else {
        --out.accepted;
      }
    }
  }
  settle(book, pipe);
  pipe.end();
  // Gone, reading on could only wait. Refused as read-only, the rows'
  // connection is in good order: read to its end, it serves the next pass.
  if (out.stop == PassStop::server_gone) rows->abandon();
  rows->close();
  if (out.stop == PassStop::none && rows->error()) {
    out.stop = PassStop::rows_broke_off;
    out.error = rows->error();
  }
  // Rows not yet read may lie below any other value: the date stays as it was.
  if (out.stop != PassStop::none) return false;
  book.read_to_end();
  return true;
}

void no_mark() {}

}  // namespace

PassOutcome run_day_pass(mysql::Pool& db, PassMemory& memory) {
  const std::time_t now = std::time(nullptr);
  return run_day_pass_on(db, memory,
                         PassDates{localdate::date_at(now), localdate::date_at(now - kFirstHour)});
}

PassOutcome run_day_pass_on(mysql::Pool& db, PassMemory& memory, const PassDates& dates,
                            const PassMode& mode) {
  Pass pass(db, memory, mode);
  const std::span<const DaySelect> selects = memory.begin_pass(dates);
  pass.out.two_dates = selects.back().date != selects.front().date;
  for (std::size_t i = 0; i < selects.size(); ++i) {
    if (!pass.run(i, selects[i])) {
      pass.out.stop_date = selects[i].date;
      break;
    }
  }
  memory.end_pass();
  return std::move(pass.out);
}

PassOutcome count_day_rows(mysql::Pool& db, const localdate::Date& date) {
  PassMemory memory;
  return run_day_pass_on(db, memory, PassDates{date, date},
                         PassMode{.send_updates = false, .mark = no_mark});
}

}  // namespace group_days
