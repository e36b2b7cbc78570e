// Fuzz entry: the POSIX TZ rule reader on arbitrary text, and the rule it
// gives applied across the years.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <string_view>

#include "local_date.h"
#include "zone_rule.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto rule = localdate::parse_zone_rule(text);
  if (!rule) return 0;
  localdate::Zone zone;
  zone.rule = *rule;
  constexpr std::time_t kMoments[] = {
      std::numeric_limits<std::time_t>::min(), -2208988800, 0, 951782400, 1700000000, 4102444800,
      std::numeric_limits<std::time_t>::max()};
  for (const std::time_t t : kMoments) {
    const std::tm tm = localdate::to_local(zone, t);
    if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
        tm.tm_hour > 23 || tm.tm_yday < 0 || tm.tm_yday > 365) {
      std::abort();
    }
  }
  return 0;
}
