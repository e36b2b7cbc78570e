// The day grouping pass: copies today's hourly values into the day rows.
#pragma once

#include <cstdint>

#include "mysql.h"

namespace group_days {

// A calendar date: full year, month 1..12, day 1..31.
struct Date {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
};

// The local date now, from one reading of the wall clock.
Date today();

// One pass for the local date now. Gives the new watermark; a failed select
// gives `last_id` back unchanged. Writes one mark on standard error per
// delivered row and nothing else.
std::int64_t run_day_pass(mysql::Pool& db, std::int64_t last_id);

// The same pass for a given date, so tests need not depend on the clock.
std::int64_t run_day_pass_on(mysql::Pool& db, std::int64_t last_id, const Date& date);

}  // namespace group_days
