// Calendar arithmetic: leap years, month lengths, weekdays and the day
// numbers, which the zone rules, the local date and the TOML reader rest on.
#include "calendar.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

namespace cal = localdate::calendar;

TEST(Calendar, LeapYears) {
  struct Case {
    std::int64_t year;
    bool leap;
  };
  // Years below 1 follow the same rule as the rest: -4 and -400 are leap, -100 is not. The
  // remainder of -1 by 4 is -1 in C++, so only a test against zero gets it right.
  const Case cases[] = {
      {2024, true}, {2023, false}, {1900, false}, {2000, true},  {2100, false}, {2400, true},
      {0, true},    {-4, true},    {-1, false},   {-100, false}, {-400, true},  {1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.year);
    EXPECT_EQ(cal::is_leap(c.year), c.leap);
  }
}

TEST(Calendar, MonthLengths) {
  struct Case {
    std::int64_t year;
    int month;
    int days;
  };
  // February appears for a common year, a leap year and both kinds of century year.
  const Case cases[] = {
      {2023, 1, 31}, {2023, 2, 28}, {2024, 2, 29},  {1900, 2, 28},  {2000, 2, 29},
      {2023, 3, 31}, {2023, 4, 30}, {2023, 5, 31},  {2023, 6, 30},  {2023, 7, 31},
      {2023, 8, 31}, {2023, 9, 30}, {2023, 10, 31}, {2023, 11, 30}, {2023, 12, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month));
    EXPECT_EQ(cal::month_days(c.year, c.month), c.days);
  }
}

// Day numbers and weekdays of dates whose weekday is known.
TEST(Calendar, KnownDays) {
  struct Case {
    std::int64_t year;
    int month, day;
    std::int64_t number;
    int weekday;
  };
  // Day 0 is 1970-01-01 and Sunday is weekday 0. Negative numbers need care: day -25508 plus 4
  // leaves remainder -3 by 7, which has to become 4. Year 0 exists, so 0000-03-01 lies 306 days
  // before 0001-01-01.
  const Case cases[] = {
      {1970, 1, 1, 0, 4},      {1969, 12, 31, -1, 3},    {1970, 1, 4, 3, 0},
      {2000, 2, 29, 11016, 2}, {2000, 3, 1, 11017, 3},   {2024, 7, 1, 19905, 1},
      {1900, 3, 1, -25508, 4}, {1600, 1, 1, -135140, 6}, {2038, 1, 19, 24855, 2},
      {1, 1, 1, -719162, 1},   {0, 3, 1, -719468, 3},    {-1, 12, 31, -719529, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.year) + "-" + std::to_string(c.month) + "-" +
                 std::to_string(c.day));
    EXPECT_EQ(cal::days_from_civil(c.year, c.month, c.day), c.number);
    EXPECT_EQ(cal::weekday(c.number), c.weekday);
    const cal::Civil back = cal::civil_from_days(c.number);
    EXPECT_EQ(back.year, c.year);
    EXPECT_EQ(back.month, c.month);
    EXPECT_EQ(back.day, c.day);
  }
}

// Day by day, each day follows the one before it in the calendar and in the
// week, and its number comes back from its date.
TEST(Calendar, ConsecutiveDays) {
  struct Range {
    const char* name;
    std::int64_t first, end;
  };
  // The ends are exclusive. The first range runs from about year -221 to 53, across the change of
  // sign; the second spans two full 400-year cycles but for some weeks.
  const Range ranges[] = {
      {"around year 0", -800000, -700000},
      {"1600 to 2400", -135140, 157000},
  };
  for (const Range& r : ranges) {
    SCOPED_TRACE(r.name);
    // Starting one day early gives the first day of the range a predecessor to be compared with.
    cal::Civil prev = cal::civil_from_days(r.first - 1);
    int prev_wday = cal::weekday(r.first - 1);
    for (std::int64_t z = r.first; z < r.end; ++z) {
      const cal::Civil c = cal::civil_from_days(z);
      // A day past its month's end would pass here, but the step after it would fail, since
      // next_month wants the previous day to equal month_days.
      const bool next_day = c.year == prev.year && c.month == prev.month && c.day == prev.day + 1;
      const bool next_month = c.year == prev.year && c.month == prev.month + 1 && c.day == 1 &&
                              prev.day == cal::month_days(prev.year, prev.month);
      const bool next_year = c.year == prev.year + 1 && c.month == 1 && c.day == 1 &&
                             prev.month == 12 && prev.day == 31;
      // Asserted rather than expected, as one wrong day could otherwise be reported again for
      // thousands that follow.
      ASSERT_TRUE(next_day || next_month || next_year) << "day " << z;
      ASSERT_EQ(cal::days_from_civil(c.year, c.month, c.day), z);
      ASSERT_EQ(cal::weekday(z), (prev_wday + 1) % 7) << "day " << z;
      prev = c;
      prev_wday = cal::weekday(z);
    }
  }
}

}  // namespace
