// The zone file reader (TZif, RFC 8536, versions 1 to 4).
#pragma once

#include <optional>
#include <span>

#include "zone.h"

namespace localdate {

// The zone in a zone file's bytes, or nullopt when they are not a whole,
// consistent zone file (leap second records are checked but not applied: the
// clock this serves counts no leap seconds).
std::optional<Zone> parse_zone_file(std::span<const unsigned char> bytes);

}  // namespace localdate
