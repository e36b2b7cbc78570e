// The zone types of the local date: a POSIX TZ rule, and one zone as a zone
// file describes it. Plain data; the readers are zone_rule.h and tzif.h.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace localdate {

// A POSIX TZ rule, as in the footer of a version 2+ zone file:
//   std offset [dst [offset] ,start[/time],end[/time]]
// Offsets here are seconds east of UTC (the text's sign is the opposite).
struct ZoneRule {
  // A transition day: Jn (1..365, Feb 29 never counted), n (0..365, counted)
  // or Mm.w.d (day d of week w of month m, week 5 meaning the last), plus the
  // local time of the change, which may be negative or beyond 24 h.
  struct When {
    enum class Kind : std::uint8_t { julian, zero_based, month_week_day };
    Kind kind = Kind::month_week_day;
    int day = 0;  // n of Jn or n
    int month = 0;
    int week = 0;
    int weekday = 0;
    std::int32_t time = 2 * 3600;
  };
  std::int32_t std_offset = 0;
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  When start;  // into daylight saving time, in standard local time
  When end;    // back to standard time, in daylight local time
};

// One zone as its file describes it. No types and no rule means UTC.
struct Zone {
  struct Type {
    std::int32_t offset = 0;  // seconds east of UTC
    bool isdst = false;
  };
  // A change of type, and the type it puts in force: kept together, so that
  // no zone can hold a transition without its type.
  struct Transition {
    std::int64_t at = 0;
    std::uint8_t type = 0;  // index into `types`
  };
  std::vector<Transition> transitions;  // strictly ascending `at`
  std::vector<Type> types;              // type 0 also rules before the first transition
  std::optional<ZoneRule> rule;         // after the last transition (or always)
};

}  // namespace localdate
