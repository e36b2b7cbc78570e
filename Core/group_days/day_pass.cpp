// The day grouping pass over meterdatahour.
#include "day_pass.h"

#include <array>
#include <ctime>
#include <optional>
#include <string>

#include "day_text.h"
#include "local_date.h"
#include "mark.h"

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
// The update template's six numbers, in its order.
using UpdateValues = std::array<std::int64_t, 6>;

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

}  // namespace

Date today() {
  const std::tm t = local_time(std::time(nullptr));
  return Date{t.tm_year + 1900LL, t.tm_mon + 1LL, static_cast<std::int64_t>(t.tm_mday)};
}

std::int64_t run_day_pass(mysql::Pool& db, std::int64_t last_id) {
  return run_day_pass_on(db, last_id, today());
}

std::int64_t run_day_pass_on(mysql::Pool& db, std::int64_t last_id, const Date& date) {
  std::string sql;
  const std::array<std::int64_t, 4> select_values{date.year, date.month, date.day, last_id};
  fill_template(sql, kSelectTemplate, select_values);
  auto rows = db.query(sql);
  // The error is dropped on purpose: the pass has no one to tell, the client
  // has already logged what it could, and the next pass tries again.
  if (!rows) return last_id;

  std::string sql_r;
  // Room for the longest update up front: a row whose numbers are longer
  // than any before must not cost an allocation.
  sql_r.reserve(kUpdateTemplate.size() + std::tuple_size_v<UpdateValues> * kMaxIntegerText);
  while (rows->next()) {
    write_mark();
    const auto r = read_record(rows->row());
    if (!r || has_zero_key(*r)) continue;
    const Record& rec = *r;
    last_id = rec[kId];
    const UpdateValues update_values{rec[kValue], rec[kMeterId], rec[kParameterId],
                                     rec[kYear],  rec[kMonth],   rec[kDay]};
    fill_template(sql_r, kUpdateTemplate, update_values);
    // Neither a failure nor the count of changed rows alters what the pass
    // does next; the watermark has already moved past this row.
    [[maybe_unused]] const auto outcome = db.exec(sql_r);
  }
  rows->close();
  return last_id;
}

}  // namespace group_days
