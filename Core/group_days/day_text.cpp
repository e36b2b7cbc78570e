// Statement texts and column reading for the day grouping pass.
#include "day_text.h"

#include <charconv>

namespace group_days {

void append_integer(std::string& out, std::int64_t v) {
  char buf[24];  // "-9223372036854775808" is 20 characters
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  // The buffer holds every 64-bit value, so to_chars cannot run out of room.
  if (ec == std::errc{}) out.append(buf, end);
}

void fill_template(std::string& out, std::string_view templ, std::span<const std::int64_t> values) {
  out.clear();
  std::size_t next = 0;
  while (!templ.empty()) {
    const std::size_t at = templ.find("%d");
    if (at == std::string_view::npos || next == values.size()) {
      out.append(templ);
      return;
    }
    out.append(templ.substr(0, at));
    append_integer(out, values[next++]);
    templ.remove_prefix(at + 2);
  }
}

}  // namespace group_days
