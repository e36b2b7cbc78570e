// The POSIX TZ rule of a zone file's footer: reading its text, and working
// out which offset it gives at an instant.
#include "zone_rule.h"

#include <array>
#include <cstddef>
#include <utility>

#include "calendar.h"

namespace localdate {
namespace {

using calendar::civil_from_days;
using calendar::days_from_civil;
using calendar::floor_div;
using calendar::is_leap;
using calendar::kDay;
using calendar::month_days;

// A cursor over the rule text; every read fails softly at the end.
struct Text {
  std::string_view s;
  std::size_t pos = 0;
  bool at_end() const { return pos >= s.size(); }
  char peek() const { return at_end() ? '\0' : s[pos]; }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++pos;
    return true;
  }
};

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A zone abbreviation: letters, or <...> of letters, digits, '+' and '-'.
// POSIX wants at least three characters; one is accepted, since the name
// plays no part in the date and a stricter reader would lose the whole zone.
bool skip_name(Text& in) {
  std::size_t n = 0;
  if (in.take('<')) {
    while (is_alpha(in.peek()) || is_digit(in.peek()) || in.peek() == '+' || in.peek() == '-') {
      ++in.pos;
      ++n;
    }
    return n > 0 && in.take('>');
  }
  while (is_alpha(in.peek())) {
    ++in.pos;
    ++n;
  }
  return n > 0;
}

// Up to `digits` decimal digits, at least one, value at most `max`.
std::optional<int> number(Text& in, int digits, int max) {
  int v = 0;
  int n = 0;
  while (n < digits && is_digit(in.peek())) {
    v = v * 10 + (in.peek() - '0');
    ++in.pos;
    ++n;
  }
  if (n == 0 || v > max) return std::nullopt;
  return v;
}

// [+-]h[h[h]][:mm[:ss]] in seconds; hours at most `max_hours`.
std::optional<std::int32_t> clock_time(Text& in, int max_hours) {
  int sign = 1;
  if (in.take('-')) {
    sign = -1;
  } else {
    in.take('+');
  }
  auto h = number(in, 3, max_hours);
  if (!h) return std::nullopt;
  std::int32_t secs = *h * 3600;
  if (in.take(':')) {
    auto m = number(in, 2, 59);
    if (!m) return std::nullopt;
    secs += *m * 60;
    if (in.take(':')) {
      auto s = number(in, 2, 59);
      if (!s) return std::nullopt;
      secs += *s;
    }
  }
  return sign * secs;
}

// A POSIX offset is hours west of UTC; 24:59:59 at most.
std::optional<std::int32_t> offset_east(Text& in) {
  auto west = clock_time(in, 24);
  if (!west) return std::nullopt;
  return -*west;
}

std::optional<ZoneRule::When> when(Text& in) {
  ZoneRule::When w;
  if (in.take('J')) {
    auto n = number(in, 3, 365);
    if (!n || *n < 1) return std::nullopt;
    w.kind = ZoneRule::When::Kind::julian;
    w.day = *n;
  } else if (in.take('M')) {
    auto m = number(in, 2, 12);
    if (!m || *m < 1 || !in.take('.')) return std::nullopt;
    auto wk = number(in, 1, 5);
    if (!wk || *wk < 1 || !in.take('.')) return std::nullopt;
    auto d = number(in, 1, 6);
    if (!d) return std::nullopt;
    w.kind = ZoneRule::When::Kind::month_week_day;
    w.month = *m;
    w.week = *wk;
    w.weekday = *d;
  } else {
    auto n = number(in, 3, 365);
    if (!n) return std::nullopt;
    w.kind = ZoneRule::When::Kind::zero_based;
    w.day = *n;
  }
  if (in.take('/')) {
    // Version 3 files allow -167..167 hours here.
    auto t = clock_time(in, 167);
    if (!t) return std::nullopt;
    w.time = *t;
  }
  return w;
}

// Days from January 1 of `y` to the day `w` names in that year.
std::int64_t day_in_year(std::int64_t y, const ZoneRule::When& w) {
  switch (w.kind) {
    case ZoneRule::When::Kind::julian:
      return w.day - 1 + (is_leap(y) && w.day >= 60 ? 1 : 0);
    case ZoneRule::When::Kind::zero_based:
      return w.day;
    case ZoneRule::When::Kind::month_week_day:
      break;
  }
  const std::int64_t first = days_from_civil(y, w.month, 1);
  int mday = 1 + (w.weekday - calendar::weekday(first) + 7) % 7 + (w.week - 1) * 7;
  while (mday > month_days(y, w.month)) mday -= 7;
  return first - days_from_civil(y, 1, 1) + mday - 1;
}

// The instant of a change in year `y`, whose local time is read on the clock
// that was in force before it (`before` seconds east of UTC).
std::int64_t change_at(std::int64_t y, const ZoneRule::When& w, std::int32_t before) {
  return (days_from_civil(y, 1, 1) + day_in_year(y, w)) * kDay + w.time - before;
}

}  // namespace

// Beyond this the rule is not worked out (and no calendar could show it).
constexpr std::int64_t kRuleLimit = std::int64_t{1} << 56;

Zone::Type rule_type(const ZoneRule& r, std::int64_t t) {
  const Zone::Type standard{r.std_offset, false};
  if (!r.has_dst || t > kRuleLimit || t < -kRuleLimit) return standard;
  // The changes of the years around t, in time order (ties in year order, so
  // permanent DST that ends one year as the next begins stays DST). A change
  // may fall up to a week outside its own year, so two years back always hold
  // one at or before t.
  const std::int64_t y0 = civil_from_days(floor_div(t + r.std_offset, kDay)).year;
  struct Change {
    std::int64_t at;
    bool dst;
  };
  std::array<Change, 8> changes{};
  std::size_t n = 0;
  for (std::int64_t y = y0 - 2; y <= y0 + 1; ++y) {
    changes[n++] = {change_at(y, r.start, r.std_offset), true};
    changes[n++] = {change_at(y, r.end, r.dst_offset), false};
  }
  // Insertion sort: stable, and eight entries need no temporary buffer.
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && changes[j - 1].at > changes[j].at; --j) {
      std::swap(changes[j - 1], changes[j]);
    }
  }
  bool dst = false;
  for (const Change& c : changes) {
    if (c.at > t) break;
    dst = c.dst;
  }
  return dst ? Zone::Type{r.dst_offset, true} : standard;
}

std::optional<ZoneRule> parse_zone_rule(std::string_view text) {
  Text in{text};
  ZoneRule r;
  if (!skip_name(in)) return std::nullopt;
  auto std_off = offset_east(in);
  if (!std_off) return std::nullopt;
  r.std_offset = *std_off;
  if (in.at_end()) return r;
  if (!skip_name(in)) return std::nullopt;
  r.has_dst = true;
  r.dst_offset = r.std_offset + 3600;
  if (in.peek() != ',') {
    auto dst_off = offset_east(in);
    if (!dst_off) return std::nullopt;
    r.dst_offset = *dst_off;
  }
  // Without a ",start,end" POSIX leaves the dates to the implementation;
  // zone files never rely on that, so such a text is not accepted.
  if (!in.take(',')) return std::nullopt;
  auto start = when(in);
  if (!start || !in.take(',')) return std::nullopt;
  auto end = when(in);
  if (!end || !in.at_end()) return std::nullopt;
  r.start = *start;
  r.end = *end;
  return r;
}

}  // namespace localdate
