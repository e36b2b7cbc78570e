// Statement texts and column reading for the day grouping pass.
#include "day_text.h"

#include <charconv>
#include <limits>

namespace group_days {

void append_integer(std::string& out, std::int64_t v) {
  // Room for the sign and every digit, so to_chars cannot run out of it.
  char buf[std::numeric_limits<std::int64_t>::digits10 + 2];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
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
