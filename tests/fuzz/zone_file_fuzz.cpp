// Fuzz entry: the zone-file reader on arbitrary bytes, and the zone it gives
// applied at moments that reach every part of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <span>

#include "local_date.h"
#include "tzif.h"

namespace {

void check_tm(const std::tm& tm) {
  if (tm.tm_mon < 0 || tm.tm_mon > 11 || tm.tm_mday < 1 || tm.tm_mday > 31 || tm.tm_hour < 0 ||
      tm.tm_hour > 23 || tm.tm_min < 0 || tm.tm_min > 59 || tm.tm_sec < 0 || tm.tm_sec > 60) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto zone = localdate::parse_zone_file(std::span<const unsigned char>(data, size));
  if (!zone) return 0;
  constexpr std::time_t kMoments[] = {
      std::numeric_limits<std::time_t>::min(), -2208988800, -1, 0, 1700000000, 4102444800,
      std::numeric_limits<std::time_t>::max()};
  for (const std::time_t t : kMoments) check_tm(localdate::to_local(*zone, t));
  for (const localdate::Zone::Transition& tr : zone->transitions) {
    check_tm(localdate::to_local(*zone, static_cast<std::time_t>(tr.at)));
  }
  return 0;
}
