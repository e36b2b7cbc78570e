// The local calendar date and time of the service, in a zone chosen once per
// process from TZ. Zone files (TZif, RFC 8536) are read and applied here; TZ is
// never handed to the C library, so it is only ever the name of a zone file.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace group_days {

// Broken-down local time of `t` (tm_year is years since 1900, tm_mon 0..11,
// as in <ctime>; tm_gmtoff and tm_isdst are set, tm_zone is left null). The
// zone is settled at the first call in the process and kept until it ends:
//   TZ unset           the zone file /etc/localtime
//   TZ "" or "UTC"     UTC
//   TZ other text      the zone file of that name below /usr/share/zoneinfo/,
//                      else /usr/share/lib/zoneinfo/, else /usr/lib/locale/TZ/
//   nothing loadable   UTC, silently
// A name with a ".." component loads nothing (it could climb out of the
// directories).
std::tm local_time(std::time_t t);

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
  std::vector<std::int64_t> times;    // transitions, strictly ascending
  std::vector<std::uint8_t> type_of;  // index into `types`, one per transition
  std::vector<Type> types;            // type 0 also rules before the first transition
  std::optional<ZoneRule> rule;       // after the last transition (or always)
};

// Where zone files are looked for; the defaults are the service's.
struct ZonePlaces {
  std::vector<std::string> dirs{"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                "/usr/lib/locale/TZ/"};
  std::string localtime{"/etc/localtime"};
};

// The rule text, or nullopt when it is not a complete POSIX TZ rule.
std::optional<ZoneRule> parse_zone_rule(std::string_view text);

// The zone in a zone file's bytes, or nullopt when they are not a whole,
// consistent zone file (leap second records are checked but not applied: the
// clock this serves counts no leap seconds).
std::optional<Zone> parse_zone_file(std::span<const unsigned char> bytes);

// The zone that TZ value `tz` (nullopt: unset) selects by the rules of
// local_time, looking in `places`; UTC when nothing loads.
Zone zone_for_tz(const std::optional<std::string>& tz, const ZonePlaces& places = {});

// Broken-down time of `t` in `zone`, filled like local_time's.
std::tm to_local(const Zone& zone, std::time_t t);

}  // namespace group_days
