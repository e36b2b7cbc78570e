// The native protocol's reader for the tests, from systemd's description.
#include "journal_fields.h"

#include <cstdint>

namespace gdtest {

// Each turn of the loop takes one field off the front of d, in either form, and a single malformed
// field discards all that was read. An empty datagram gives an empty map.
std::optional<std::map<std::string, std::string>> journal_fields(std::string_view d) {
  std::map<std::string, std::string> fields;
  while (!d.empty()) {
    const std::size_t end = d.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const std::string_view line = d.substr(0, end);
    d.remove_prefix(end + 1);
    std::string name;
    std::string value;
    if (const std::size_t eq = line.find('='); eq != std::string_view::npos) {
      name = line.substr(0, eq);
      value = line.substr(eq + 1);
    } else {
      if (d.size() < 8) return std::nullopt;
      std::uint64_t n = 0;
      // The length is little-endian, so the last byte goes in first: 5 followed by seven zero
      // bytes gives 5.
      for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<unsigned char>(d[i]);
      d.remove_prefix(8);
      // n == d.size() would leave no byte for the closing line feed.
      if (n >= d.size() || d[n] != '\n') return std::nullopt;
      name = line;
      value = d.substr(0, n);
      d.remove_prefix(n + 1);
    }
    if (name.empty() || !fields.emplace(std::move(name), std::move(value)).second) {
      return std::nullopt;
    }
  }
  return fields;
}

}  // namespace gdtest
