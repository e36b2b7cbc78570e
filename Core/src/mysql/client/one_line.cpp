// one_line.cpp: texts and errors as one line for an operator.
#include "mysql_client.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace mysql {

namespace {

// Bytes of the valid UTF-8 character that starts `text`, or 0 when it does
// not start with one (a stray continuation, an overlong form, a surrogate,
// beyond U+10FFFF, cut short); its code point in `cp`.
std::size_t utf8_character(std::string_view text, char32_t& cp) noexcept {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = b(0);
  std::size_t n = 0;
  unsigned char low = 0x80;  // the second byte's range, narrowed where needed
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    n = 2;
    cp = lead & 0x1FU;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    n = 3;
    cp = lead & 0x0FU;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    n = 4;
    cp = lead & 0x07U;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < n || b(1) < low || b(1) > high) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0U) != 0x80U) return 0;
    cp = (cp << 6) | (b(i) & 0x3FU);
  }
  return n;
}

// Code points that steer a terminal or the text's direction, or end a line.
bool shown_as_mark(char32_t cp) noexcept {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

}  // namespace

std::size_t one_line_into(std::span<char> out, std::string_view text) noexcept {
  static constexpr std::string_view kCut = "...";
  // The longest UTF-8 character has three bytes after its first.
  static constexpr int kMaxContinuation = 3;
  std::size_t keep = text.size();
  std::string_view tail;
  if (keep > out.size()) {
    tail = kCut.substr(0, std::min(kCut.size(), out.size()));
    keep = out.size() - tail.size();
    for (int back = 0; back < kMaxContinuation && keep > 0 &&
                       (static_cast<unsigned char>(text[keep]) & 0xC0U) == 0x80U;
         ++back) {
      --keep;
    }
  }
  // Never longer than what it shows, so the cut above still holds.
  char* p = out.data();
  std::string_view rest = text.substr(0, keep);
  while (!rest.empty()) {
    const auto u = static_cast<unsigned char>(rest.front());
    if (u < 0x80) {
      *p++ = (u < 0x20 || u == 0x7F) ? '?' : rest.front();
      rest.remove_prefix(1);
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8_character(rest, cp);
    if (n == 0) {
      // Each byte of what is not UTF-8 on its own, so that what follows
      // it is read again from there.
      *p++ = '?';
      rest.remove_prefix(1);
    } else if (shown_as_mark(cp)) {
      *p++ = '?';
      rest.remove_prefix(n);
    } else {
      p = std::ranges::copy(rest.substr(0, n), p).out;
      rest.remove_prefix(n);
    }
  }
  p = std::ranges::copy(tail, p).out;
  return static_cast<std::size_t>(p - out.data());
}

std::string one_line(std::string_view text) {
  std::string out;
  out.resize_and_overwrite(std::min(text.size(), kLineTextLimit),
                           [text](char* p, std::size_t n) { return one_line_into({p, n}, text); });
  return out;
}

std::string server_product(std::string_view version) {
  const bool mariadb = version.find("MariaDB") != std::string_view::npos;
  // MariaDB's greeting puts "5.5.5-" first, for clients that read the
  // major version to tell what the server can do.
  if (mariadb && version.starts_with("5.5.5-")) version.remove_prefix(6);
  const std::size_t n = version.find_first_not_of("0123456789.");
  const std::string_view number = version.substr(0, n);
  if (number.empty() || number.front() == '.') return {};
  return std::string(mariadb ? "MariaDB " : "MySQL ") + std::string(number);
}

std::string one_line(const Error& e) {
  std::string out = one_line(e.message);
  if (e.kind == ErrorKind::server) out += " [" + std::to_string(e.server_code) + "]";
  return out;
}

}  // namespace mysql
