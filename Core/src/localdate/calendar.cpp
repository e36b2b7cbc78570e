// Calendar arithmetic over 64-bit day numbers.
#include "calendar.h"

#include <array>
#include <cstddef>

namespace localdate::calendar {

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Integer division truncates toward zero, so an inexact quotient of unlike signs is one too
  // high: -1 / 86400 gives 0 and becomes -1, while -86400 / 86400 is exact and stays -1.
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int month_days(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Eras of 400 years from March 1, so the leap day ends each era's year.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  // Months count from March as 0, with January and February as 10 and 11 of the year before. For
  // April, (153 * 1 + 2) / 5 gives the 31 days of March.
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. For an era's last day, 146096 - 100 + 4 - 1 =
  // 145999, which gives year 399; undivided leap days would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

// 1970-01-01 was a Thursday.
int weekday(std::int64_t z) { return static_cast<int>(((z + 4) % 7 + 7) % 7); }

std::int64_t add_clamped(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  // Only operands of the same sign can overflow, so the sign of b alone tells which end was
  // passed.
  return b > 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace localdate::calendar
