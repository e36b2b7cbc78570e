// The POSIX TZ rule reader, and the offset a rule gives at an instant.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "zone.h"

namespace localdate {

// The rule text, or nullopt when it is not a complete POSIX TZ rule.
std::optional<ZoneRule> parse_zone_rule(std::string_view text);

// The type `rule` puts in force at `t` (seconds since the epoch, UTC).
Zone::Type rule_type(const ZoneRule& rule, std::int64_t t);

}  // namespace localdate
