// Internal to the local date: the offset a POSIX TZ rule gives at an instant.
#pragma once

#include <cstdint>

#include "local_date.h"

namespace group_days {

// The type `rule` puts in force at `t` (seconds since the epoch, UTC).
Zone::Type rule_type(const ZoneRule& rule, std::int64_t t);

}  // namespace group_days
