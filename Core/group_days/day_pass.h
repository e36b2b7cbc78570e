// The day grouping pass: copies the hourly values of today (and, in the
// first hour of a date, of the date before) into the day rows.
#pragma once

#include <cstdint>
#include <optional>

#include "local_date.h"
#include "mysql_client.h"
#include "output.h"
#include "pass_memory.h"

namespace group_days {

// Why a pass ended before the last row of its last select.
enum class PassStop {
  none,            // every select read to its end
  select_failed,   // a select was refused or found no server
  rows_broke_off,  // a select's rows ended in a failure
  server_gone,     // an update found the server gone; nothing more was sent
  read_only,       // the server refused an update as read-only; nothing more was sent
};

// What one pass did.
struct PassOutcome {
  std::uint64_t delivered = 0;  // rows the selects delivered, one mark each
  std::uint64_t reread = 0;     // accepted rows that a look-back delivered again
  std::uint64_t accepted = 0;   // rows whose update was sent (or would be, without updates)
  std::uint64_t updates_failed = 0;
  PassStop stop = PassStop::none;
  // Why the pass stopped; with PassStop::none, the last failed update's.
  std::optional<mysql::Error> error;
  // The date of the select the pass stopped at.
  localdate::Date stop_date{};
  // The pass selected the previous date too.
  bool two_dates = false;

  // It sent updates and the server took none of them.
  bool every_update_failed() const { return updates_failed > 0 && updates_failed == accepted; }
};

// How a pass runs: the service's, or the checker's dry one.
struct PassMode {
  bool send_updates = true;
  // Once per delivered row; never null, so that a row costs no test of it.
  void (*mark)() = output::write_mark;
  // The updates sent ahead of their answers; tests narrow it.
  mysql::PipelineLimits window{};
};

// One pass for the local dates now. Writes one mark on standard error per
// delivered row and nothing else. `memory` carries the watermarks, the
// look-back and the copied ids from pass to pass. Each date is selected from
// its watermark, every row written, and then from its look-back's bound: a
// row at or below the watermark is written only when no pass copied it, or
// when an earlier row of its pair was written by the look-back, so that the
// pair's day rows end with its last row's value (a row above the watermark
// then too). A failed update is not a copy: the watermark stays below a new
// row whose update failed, the look-back's bound below a late one. When a
// select failed, the server went away or refused an update as read-only, or
// the rows broke off, the date's look-back stays as it was, and what that
// look-back wrote counts as not copied.
PassOutcome run_day_pass(mysql::Pool& db, PassMemory& memory);

// The same pass for given dates, so tests need not depend on the clock.
PassOutcome run_day_pass_on(mysql::Pool& db, PassMemory& memory, const PassDates& dates,
                            const PassMode& mode = {});

// What a service's first pass on `date` would see: its select read to the
// end with no update sent and no mark written; `accepted` counts the rows
// it would copy.
PassOutcome count_day_rows(mysql::Pool& db, const localdate::Date& date);

}  // namespace group_days
