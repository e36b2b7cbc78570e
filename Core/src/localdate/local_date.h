// The local calendar date and time of the service, in a zone chosen once per
// process from TZ. Zone files (TZif, RFC 8536) are read and applied here; TZ is
// never handed to the C library, so it is only ever the name of a zone file.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "zone.h"

namespace localdate {

// A calendar date: full year, month 1..12, day 1..31.
struct Date {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
  bool operator==(const Date&) const = default;
};

// The local date now, from one reading of the wall clock.
Date today();
// The local date at `t`.
Date date_at(std::time_t t);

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

// Where zone files are looked for; the defaults are the service's.
struct ZonePlaces {
  std::vector<std::string> dirs{"/usr/share/zoneinfo/", "/usr/share/lib/zoneinfo/",
                                "/usr/lib/locale/TZ/"};
  std::string localtime{"/etc/localtime"};
};

// The zone that TZ value `tz` (nullopt: unset) selects by the rules of
// local_time, looking in `places`; UTC when nothing loads.
Zone zone_for_tz(const std::optional<std::string>& tz, const ZonePlaces& places = {});

// Broken-down time of `t` in `zone`, filled like local_time's.
std::tm to_local(const Zone& zone, std::time_t t);

}  // namespace localdate
