// The day grouping pass: copies today's hourly values into the day rows.
#pragma once

#include <cstdint>
#include <optional>

#include "local_date.h"
#include "mysql_client.h"

namespace group_days {

// What one pass did.
struct PassOutcome {
  // The watermark for the next pass. It never passes a row whose update
  // failed, and stays where the pass began when the server went away or the
  // rows broke off: rows not yet read may lie below any other value.
  std::int64_t last_id = 0;
  std::uint64_t delivered = 0;  // rows the select delivered, one mark each
  std::uint64_t accepted = 0;   // rows whose update was sent
  std::uint64_t updates_failed = 0;
  std::optional<mysql::Error> select_error;  // the select failed: nothing else happened
  std::optional<mysql::Error> update_error;  // the last failed update's
  // The rows ended early (read failure), or an update found the server
  // gone and the pass stopped there.
  std::optional<mysql::Error> cut_short;
};

// One pass for the local date now. Writes one mark on standard error per
// delivered row and nothing else.
PassOutcome run_day_pass(mysql::Pool& db, std::int64_t last_id);

// The same pass for a given date, so tests need not depend on the clock.
PassOutcome run_day_pass_on(mysql::Pool& db, std::int64_t last_id, const localdate::Date& date);

// The select of a first pass (watermark 0) for `date`, read to its end with
// no update sent and no mark written: `delivered` and `accepted` say what
// that pass would see and copy; last_id is the last accepted row's id.
PassOutcome count_day_rows(mysql::Pool& db, const localdate::Date& date);

}  // namespace group_days
