// Statement texts and column reading for the day grouping pass.
#include "day_text.h"

#include <charconv>
#include <limits>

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

std::optional<std::int64_t> read_integer(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated as a magnitude so that the minimum, whose magnitude has no
  // positive 64-bit counterpart, is read exactly.
  constexpr std::uint64_t kMaxPositive = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t limit = negative ? kMaxPositive + 1 : kMaxPositive;
  std::uint64_t magnitude = 0;
  for (const char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (limit - digit) / 10) return std::nullopt;
    magnitude = magnitude * 10 + digit;
  }
  if (!negative) return static_cast<std::int64_t>(magnitude);
  if (magnitude == kMaxPositive + 1) return std::numeric_limits<std::int64_t>::min();
  return -static_cast<std::int64_t>(magnitude);
}

}  // namespace group_days
