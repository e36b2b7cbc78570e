// Calendar arithmetic: proleptic Gregorian, day 0 being 1970-01-01, exact
// over the whole range of 64-bit seconds. The lowest layer of the local date,
// and the TOML reader's check of dates; nothing here knows about zones.
#pragma once

#include <cstdint>

namespace localdate::calendar {

inline constexpr std::int64_t kDay = 86400;

// Division rounding toward minus infinity.
std::int64_t floor_div(std::int64_t a, std::int64_t b);
bool is_leap(std::int64_t y);
int month_days(std::int64_t y, int m);  // m 1..12
// Days since 1970-01-01 of y-m-d.
std::int64_t days_from_civil(std::int64_t y, int m, int d);

struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
Civil civil_from_days(std::int64_t z);

// The weekday of day `z`, 0 for Sunday to 6 for Saturday, as tm_wday counts.
int weekday(std::int64_t z);

// a + b, held at the ends of the 64-bit range instead of overflowing.
std::int64_t add_clamped(std::int64_t a, std::int64_t b);

}  // namespace localdate::calendar
