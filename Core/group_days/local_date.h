// The local calendar date and time of the service, in a zone chosen once per
// process from TZ (see local_date.cpp for the rules).
#pragma once

#include <ctime>

namespace group_days {

// Broken-down local time of `t` (tm_year is years since 1900, tm_mon 0..11,
// as in <ctime>). The zone is settled at the first call in the process and
// kept until it ends.
std::tm local_time(std::time_t t);

}  // namespace group_days
