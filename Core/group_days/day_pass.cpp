// The day grouping pass over meterdatahour.
#include "day_pass.h"

#include <algorithm>
#include <array>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>

#include "day_text.h"
#include "output.h"

namespace group_days {
namespace {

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

// Every column must read as an integer; one that does not spoils the row.
std::optional<Record> read_record(std::span<const mysql::Value> row) {
  if (row.size() != kCount) return std::nullopt;
  Record r{};
  for (std::size_t i = 0; i < kCount; ++i) {
    const auto v = read_integer(row[i]);
    if (!v) return std::nullopt;
    r[i] = *v;
  }
  return r;
}

// A zero in any of these means the row names no real meter reading.
bool has_zero_key(const Record& r) {
  for (const Column c : {kParameterId, kMeterId, kYear, kMonth, kDay, kHour}) {
    if (r[c] == 0) return true;
  }
  return false;
}

// The record of a row the pass copies, or nullopt for one it skips.
std::optional<Record> accepted_record(std::span<const mysql::Value> row) {
  auto r = read_record(row);
  if (r && has_zero_key(*r)) r.reset();
  return r;
}

std::expected<mysql::Rows, mysql::Error> select_day(mysql::Pool& db, std::int64_t last_id,
                                                    const localdate::Date& date) {
  std::string sql;
  kSelectText.fill(sql, {date.year, date.month, date.day, last_id});
  return db.query(sql);
}

}  // namespace

PassOutcome run_day_pass(mysql::Pool& db, std::int64_t last_id) {
  return run_day_pass_on(db, last_id, localdate::today());
}

PassOutcome run_day_pass_on(mysql::Pool& db, std::int64_t last_id, const localdate::Date& date) {
  PassOutcome out;
  out.last_id = last_id;
  auto rows = select_day(db, last_id, date);
  // Nothing is shown here: the client has already logged what it could,
  // and the next pass tries again.
  if (!rows) {
    out.select_error = std::move(rows.error());
    return out;
  }

  const std::int64_t start = last_id;
  // Below every row whose update failed, so the next pass selects it again.
  std::int64_t ceiling = std::numeric_limits<std::int64_t>::max();
  std::string sql_r;
  // Room for the longest update up front: a row whose numbers are longer
  // than any before must not cost an allocation.
  sql_r.reserve(kUpdateText.longest());
  while (rows->next()) {
    ++out.delivered;
    output::write_mark();
    const auto r = accepted_record(rows->row());
    if (!r) continue;
    const Record& rec = *r;
    out.last_id = rec[kId];
    ++out.accepted;
    kUpdateText.fill(
        sql_r, {rec[kValue], rec[kMeterId], rec[kParameterId], rec[kYear], rec[kMonth], rec[kDay]});
    // The count of changed rows does not matter: a day row that does not
    // exist is not created.
    auto outcome = db.exec(sql_r);
    if (outcome) continue;
    ++out.updates_failed;
    // Every selected id lies above `start`; the guard keeps a server that
    // says otherwise from pulling the watermark below it.
    ceiling = std::min(ceiling, rec[kId] > start ? rec[kId] - 1 : start);
    const bool gone = mysql::server_gone(outcome.error());
    out.update_error = std::move(outcome.error());
    if (gone) {
      // Every further update would fail too, each after its own wait.
      out.cut_short = out.update_error;
      rows->abandon();
      break;
    }
  }
  rows->close();
  if (!out.cut_short && rows->error()) out.cut_short = rows->error();
  out.last_id = out.cut_short ? start : std::min(out.last_id, ceiling);
  return out;
}

PassOutcome count_day_rows(mysql::Pool& db, const localdate::Date& date) {
  PassOutcome out;
  auto rows = select_day(db, 0, date);
  if (!rows) {
    out.select_error = std::move(rows.error());
    return out;
  }
  while (rows->next()) {
    ++out.delivered;
    const auto r = accepted_record(rows->row());
    if (!r) continue;
    out.last_id = (*r)[kId];
    ++out.accepted;
  }
  rows->close();
  if (rows->error()) out.cut_short = rows->error();
  return out;
}

}  // namespace group_days
