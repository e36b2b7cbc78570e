// Local date: choosing the zone from TZ, loading its file, and turning an
// instant into a calendar date by plain arithmetic. Nothing here touches the
// C library's own zone state. The rule and the file format live in
// zone_rule.cpp and tzif.cpp.
#include "local_date.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <iterator>
#include <span>

#include "calendar.h"
#include "fileio.h"
#include "tzif.h"
#include "zone_rule.h"

namespace localdate {
namespace {

using calendar::civil_from_days;
using calendar::days_from_civil;
using calendar::floor_div;
using calendar::kDay;

// Real zone files are a few KiB.
constexpr std::size_t kMaxZoneFile = std::size_t{1} << 20;

std::optional<Zone> load(const std::string& path) {
  const auto data = fileio::read_regular_file(path, kMaxZoneFile);
  if (!data) return std::nullopt;
  return parse_zone_file(
      std::span(reinterpret_cast<const unsigned char*>(data->data()), data->size()));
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
  const auto& changes = zone.transitions;
  if (!changes.empty() && t < changes.front().at) return type(0);
  if (changes.empty() || t > changes.back().at) {
    if (zone.rule) return rule_type(*zone.rule, t);
    return type(changes.empty() ? 0 : changes.back().type);
  }
  // The last transition at or before t.
  const auto after = std::ranges::upper_bound(changes, t, {}, &Zone::Transition::at);
  return type(std::prev(after)->type);
}

}  // namespace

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
  const std::int64_t local = calendar::add_clamped(t, type.offset);
  const std::int64_t days = floor_div(local, kDay);
  const std::int64_t secs = (local % kDay + kDay) % kDay;
  const calendar::Civil c = civil_from_days(days);
  std::tm out{};
  out.tm_year = static_cast<int>(std::clamp<std::int64_t>(c.year - 1900, INT_MIN, INT_MAX));
  out.tm_mon = c.month - 1;
  out.tm_mday = c.day;
  out.tm_hour = static_cast<int>(secs / 3600);
  out.tm_min = static_cast<int>(secs / 60 % 60);
  out.tm_sec = static_cast<int>(secs % 60);
  out.tm_wday = calendar::weekday(days);
  out.tm_yday = static_cast<int>(days - days_from_civil(c.year, 1, 1));
  out.tm_isdst = type.isdst ? 1 : 0;
  out.tm_gmtoff = type.offset;
  return out;
}

Date today() { return date_at(std::time(nullptr)); }

Date date_at(std::time_t t) {
  const std::tm tm = local_time(t);
  return Date{tm.tm_year + 1900LL, tm.tm_mon + 1LL, static_cast<std::int64_t>(tm.tm_mday)};
}

std::tm local_time(std::time_t t) {
  static const Zone zone = [] {
    const char* tz = std::getenv("TZ");  // NOLINT(concurrency-mt-unsafe): read once
    return zone_for_tz(tz ? std::optional<std::string>(tz) : std::nullopt);
  }();
  return to_local(zone, t);
}

}  // namespace localdate
