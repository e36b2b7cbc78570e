// A datagram of journald's native protocol taken apart, as journald would:
// "NAME=value" lines, and the binary form of a value with a line feed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace gdtest {

// The fields by name; nullopt when the datagram breaks the protocol (a line
// without '=' that is not followed by a length, a length beyond the end, no
// closing line feed, a name given twice).
std::optional<std::map<std::string, std::string>> journal_fields(std::string_view datagram);

}  // namespace gdtest
