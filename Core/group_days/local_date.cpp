// Placeholder until the zone rules land: the C library's local time.
#include "local_date.h"

namespace group_days {

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

}  // namespace group_days
