// log.cpp: the client's diagnostic lines on standard error.
#include "client/log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <limits>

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

std::string format_line(const std::tm& t, std::string_view file, unsigned line,
                        std::string_view text) {
  auto slash = file.find_last_of('/');
  if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
  std::string out = "[mysql] ";
  out.reserve(out.size() + 32 + file.size() + text.size());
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
  out.append(file);
  out.push_back(':');
  put_number(out, line, 0);
  out.append(": ");
  out.append(text);
  out.push_back('\n');
  return out;
}

void Log::line(std::string_view text, std::source_location where) const {
  std::tm t{};
  if (local_time_) {
    t = local_time_();
  } else {
    std::time_t now = std::time(nullptr);
    // On failure t stays all zero, which still makes a readable line.
    if (localtime_r(&now, &t) == nullptr) t = std::tm{};
  }
  std::string s = format_line(t, where.file_name(), where.line(), text);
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
