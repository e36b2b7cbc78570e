// Local date: choosing the zone from TZ, reading zone files (TZif) and the
// POSIX rule in their footer, and turning an instant into a calendar date by
// plain arithmetic. Nothing here touches the C library's own zone state.
#include "local_date.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace group_days {
namespace {

constexpr std::int64_t kDay = 86400;

// --- Calendar arithmetic (proleptic Gregorian, day 0 = 1970-01-01) ---------

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

bool is_leap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int month_days(std::int64_t y, int m) {
  static constexpr std::array<int, 12> kDays{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[static_cast<std::size_t>(m - 1)];
}

// Eras of 400 years from March 1, so the leap day ends each era's year.
std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

std::int64_t add_clamped(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? INT64_MAX : INT64_MIN;
}

// --- POSIX TZ rule ----------------------------------------------------------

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
  const int first_wday = static_cast<int>(((first + 4) % 7 + 7) % 7);  // 1970-01-01 a Thursday
  int mday = 1 + (w.weekday - first_wday + 7) % 7 + (w.week - 1) * 7;
  while (mday > month_days(y, w.month)) mday -= 7;
  return first - days_from_civil(y, 1, 1) + mday - 1;
}

// The instant of a change in year `y`, whose local time is read on the clock
// that was in force before it (`before` seconds east of UTC).
std::int64_t change_at(std::int64_t y, const ZoneRule::When& w, std::int32_t before) {
  return (days_from_civil(y, 1, 1) + day_in_year(y, w)) * kDay + w.time - before;
}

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
  // Stable, as the order of equal instants matters. Not std::stable_sort:
  // clang 19 rejects its use of get_temporary_buffer, deprecated in C++23.
  for (std::size_t i = 1; i < n; ++i) {
    for (std::size_t j = i; j > 0 && changes[j].at < changes[j - 1].at; --j) {
      std::swap(changes[j], changes[j - 1]);
    }
  }
  bool dst = false;
  for (const Change& c : changes) {
    if (c.at > t) break;
    dst = c.dst;
  }
  return dst ? Zone::Type{r.dst_offset, true} : standard;
}

// --- Zone files ---------------------------------------------------------------

// Big-endian reads over the file; a read past the end clears `ok`.
struct Bytes {
  std::span<const unsigned char> b;
  std::size_t pos = 0;
  bool ok = true;

  std::size_t left() const { return b.size() - pos; }
  bool skip(std::uint64_t n) {
    if (!ok || n > left()) return ok = false;
    pos += static_cast<std::size_t>(n);
    return true;
  }
  std::uint64_t be(int width) {
    if (!ok || static_cast<std::size_t>(width) > left()) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b[pos++];
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
};

struct Header {
  char version = 0;
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// "TZif", version, 15 reserved bytes, six 32-bit counts.
std::optional<Header> header(Bytes& in) {
  Header h;
  if (in.be(4) != 0x545a6966) return std::nullopt;  // "TZif"
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isut = static_cast<std::uint32_t>(in.be(4));
  h.isstd = static_cast<std::uint32_t>(in.be(4));
  h.leap = static_cast<std::uint32_t>(in.be(4));
  h.time = static_cast<std::uint32_t>(in.be(4));
  h.type = static_cast<std::uint32_t>(in.be(4));
  h.chars = static_cast<std::uint32_t>(in.be(4));
  if (!in.ok || (h.version != 0 && h.version < '2')) return std::nullopt;
  if (h.type == 0 || h.chars == 0) return std::nullopt;
  if ((h.isut != 0 && h.isut != h.type) || (h.isstd != 0 && h.isstd != h.type)) {
    return std::nullopt;
  }
  return h;
}

std::uint64_t block_size(const Header& h, int time_width) {
  const auto w = static_cast<std::uint64_t>(time_width);
  return std::uint64_t{h.time} * (w + 1) + std::uint64_t{h.type} * 6 + h.chars +
         std::uint64_t{h.leap} * (w + 4) + h.isstd + h.isut;
}

// The data block after `h`: transitions, their types, the types, the
// abbreviations, leap seconds and the two indicator arrays.
std::optional<Zone> block(Bytes& in, const Header& h, int time_width) {
  if (block_size(h, time_width) > in.left()) return std::nullopt;
  Zone z;
  z.times.reserve(h.time);
  for (std::uint32_t i = 0; i < h.time; ++i) {
    const std::uint64_t raw = in.be(time_width);
    const std::int64_t t = time_width == 4 ? std::int64_t{static_cast<std::int32_t>(raw)}
                                           : static_cast<std::int64_t>(raw);
    if (!z.times.empty() && t <= z.times.back()) return std::nullopt;
    z.times.push_back(t);
  }
  z.type_of.reserve(h.time);
  for (std::uint32_t i = 0; i < h.time; ++i) {
    const std::uint8_t idx = in.u8();
    if (idx >= h.type) return std::nullopt;
    z.type_of.push_back(idx);
  }
  z.types.reserve(h.type);
  for (std::uint32_t i = 0; i < h.type; ++i) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.be(4)));
    const std::uint8_t isdst = in.u8();
    const std::uint8_t name = in.u8();
    if (offset == INT32_MIN || isdst > 1 || name >= h.chars) return std::nullopt;
    z.types.push_back({offset, isdst == 1});
  }
  in.skip(h.chars);
  // Leap seconds: ascending times, each correction one second from the last.
  std::int64_t last_at = 0;
  std::int64_t last_corr = 0;
  for (std::uint32_t i = 0; i < h.leap; ++i) {
    const std::uint64_t raw = in.be(time_width);
    const std::int64_t at = time_width == 4 ? std::int64_t{static_cast<std::int32_t>(raw)}
                                            : static_cast<std::int64_t>(raw);
    const std::int64_t corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.be(4)));
    if (i > 0 && (at <= last_at || (corr != last_corr + 1 && corr != last_corr - 1))) {
      return std::nullopt;
    }
    last_at = at;
    last_corr = corr;
  }
  for (std::uint32_t i = 0; i < h.isstd + h.isut; ++i) {
    if (in.u8() > 1) return std::nullopt;
  }
  if (!in.ok) return std::nullopt;
  return z;
}

// Reads a regular file of sane size whole; nullopt on any failure. Opened
// non-blocking so a FIFO in its place cannot hang the service.
std::optional<std::vector<unsigned char>> read_file(const std::string& path) {
  constexpr off_t kMaxSize = 1 << 20;  // real zone files are a few KiB
  struct Fd {
    int fd;
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
  } f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (f.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSize) {
    return std::nullopt;
  }
  std::vector<unsigned char> data(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == data.size()) return std::nullopt;  // grew while being read
  data.resize(got);
  return data;
}

std::optional<Zone> load(const std::string& path) {
  auto data = read_file(path);
  if (!data) return std::nullopt;
  return parse_zone_file(*data);
}

// A name that could leave the directory it is looked up in.
bool climbs(std::string_view name) {
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

// The type in force at `t`: type 0 before the first transition, the rule (or
// else the last transition's type) after the last one.
Zone::Type type_at(const Zone& zone, std::int64_t t) {
  const auto type = [&](std::size_t i) {
    return i < zone.types.size() ? zone.types[i] : Zone::Type{};
  };
  if (zone.type_of.size() != zone.times.size()) return {};  // not one a file gave
  if (!zone.times.empty() && t < zone.times.front()) return type(0);
  if (zone.times.empty() || t > zone.times.back()) {
    if (zone.rule) return rule_type(*zone.rule, t);
    return type(zone.times.empty() ? 0 : zone.type_of.back());
  }
  const auto after = std::upper_bound(zone.times.begin(), zone.times.end(), t);
  return type(zone.type_of[static_cast<std::size_t>(after - zone.times.begin() - 1)]);
}

}  // namespace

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

std::optional<Zone> parse_zone_file(std::span<const unsigned char> bytes) {
  Bytes in{bytes};
  auto h1 = header(in);
  if (!h1) return std::nullopt;
  if (h1->version == 0) return block(in, *h1, 4);
  // Version 2+: skip the 32-bit block, use the 64-bit one and the footer.
  if (!in.skip(block_size(*h1, 4))) return std::nullopt;
  auto h2 = header(in);
  if (!h2) return std::nullopt;
  auto z = block(in, *h2, 8);
  if (!z) return std::nullopt;
  if (in.u8() != '\n' || !in.ok) return std::nullopt;
  const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + in.pos, in.left());
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  if (nl > 0) {
    z->rule = parse_zone_rule(rest.substr(0, nl));
    if (!z->rule) return std::nullopt;
  }
  return z;
}

Zone zone_for_tz(const std::optional<std::string>& tz, const ZonePlaces& places) {
  if (!tz) return load(places.localtime).value_or(Zone{});
  const std::string& name = *tz;
  if (name.empty() || name == "UTC") return {};
  if (name.find('\0') != std::string::npos || climbs(name)) return {};
  for (const std::string& dir : places.dirs) {
    std::string path = dir;
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    if (auto z = load(path)) return std::move(*z);
  }
  return {};
}

std::tm to_local(const Zone& zone, std::time_t t) {
  const Zone::Type type = type_at(zone, t);
  const std::int64_t local = add_clamped(t, type.offset);
  const std::int64_t days = floor_div(local, kDay);
  const std::int64_t secs = (local % kDay + kDay) % kDay;
  const Civil c = civil_from_days(days);
  std::tm out{};
  out.tm_year = static_cast<int>(std::clamp<std::int64_t>(c.year - 1900, INT_MIN, INT_MAX));
  out.tm_mon = c.month - 1;
  out.tm_mday = c.day;
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_wday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  out.tm_yday = static_cast<int>(days - days_from_civil(c.year, 1, 1));
  out.tm_isdst = type.isdst ? 1 : 0;
  out.tm_gmtoff = type.offset;
  return out;
}

std::tm local_time(std::time_t t) {
  static const Zone zone = [] {
    const char* tz = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe): read once
    return zone_for_tz(tz ? std::optional<std::string>(tz) : std::nullopt);
  }();
  return to_local(zone, t);
}

}  // namespace group_days
