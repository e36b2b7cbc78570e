// one_line.cpp: texts and errors as one line for an operator.
#include "mysql_client.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace mysql {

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
  char* p = out.data();
  for (const char c : text.substr(0, keep)) {
    const auto u = static_cast<unsigned char>(c);
    *p++ = (u < 0x20 || u == 0x7F) ? '?' : c;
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

std::string one_line(const Error& e) {
  std::string out = one_line(e.message);
  if (e.kind == ErrorKind::server) out += " [" + std::to_string(e.server_code) + "]";
  return out;
}

}  // namespace mysql
