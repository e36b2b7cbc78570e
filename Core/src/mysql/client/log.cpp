// log.cpp: the client's diagnostic lines on standard error.
#include "client/log.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>

#include "mysql_client.h"

namespace mysql::detail {
namespace {

void put_number(std::string& out, long v, int width) {
  // The magnitude as unsigned, which also holds that of LONG_MIN.
  const unsigned long magnitude =
      v < 0 ? 0UL - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
  // Room for every digit, so to_chars cannot run out of it.
  char buf[std::numeric_limits<unsigned long>::digits10 + 1];
  char* const end = std::to_chars(buf, buf + sizeof buf, magnitude).ptr;
  if (v < 0) out.push_back('-');
  for (auto n = end - buf; n < width; ++n) out.push_back('0');
  out.append(buf, end);
}

}  // namespace

std::string_view mark_of(Place place) {
  switch (place) {
    case Place::dial:
      return "dial";
    case Place::greeting:
      return "greeting";
    case Place::login:
      return "login";
    case Place::set_names:
      return "set_names";
    case Place::query:
      return "query";
    case Place::exec:
      return "exec";
  }
  return "client";
}

std::string format_line(const std::tm& t, Place place, std::string_view text) {
  const std::string_view mark = mark_of(place);
  const std::size_t room = std::min(text.size(), kLineTextLimit);
  std::string out = "[mysql] ";
  out.reserve(out.size() + 32 + mark.size() + room);
  put_number(out, t.tm_year + 1900L, 4);
  out.push_back('/');
  put_number(out, t.tm_mon + 1L, 2);
  out.push_back('/');
  put_number(out, t.tm_mday, 2);
  out.push_back(' ');
  put_number(out, t.tm_hour, 2);
  out.push_back(':');
  put_number(out, t.tm_min, 2);
  out.push_back(':');
  put_number(out, t.tm_sec, 2);
  out.push_back(' ');
  out.append(mark);
  out.append(": ");
  const std::size_t at = out.size();
  out.resize_and_overwrite(at + room + 1, [&](char* p, std::size_t /*size*/) {
    const std::size_t n = at + one_line_into({p + at, room}, text);
    p[n] = '\n';
    return n + 1;
  });
  return out;
}

void Log::line(Place place, std::string_view text) const {
  std::tm t{};
  if (local_time_) {
    t = local_time_();
  } else {
    std::time_t now = std::time(nullptr);
    // On failure t stays all zero, which still makes a readable line.
    if (localtime_r(&now, &t) == nullptr) t = std::tm{};
  }
  std::string s = format_line(t, place, text);
  if (sink_) {
    sink_(s);
    return;
  }
  // One write keeps the line whole; a short write or a failure loses it,
  // since there is nowhere else to tell.
  while (::write(2, s.data(), s.size()) < 0 && errno == EINTR) {
  }
}

}  // namespace mysql::detail
