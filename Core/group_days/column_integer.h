// A column's text read as a signed 64-bit integer, by the strict rule the
// pass reads every column with. Pure: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>

namespace group_days {

namespace detail {

// read_integer's rare shapes: a sign, or more than 18 characters (leading
// zeros, the range's edge, or too long).
[[gnu::cold]] inline bool read_integer_rest(std::string_view text, std::int64_t& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (p != end && (*p == '+' || negative)) ++p;
  if (p == end) return false;
  while (end - p > 19 && *p == '0') ++p;
  if (end - p > 19) return false;
  // 19 digits or fewer cannot overflow 64 unsigned bits.
  std::uint64_t v = 0;
  for (; p != end; ++p) {
    const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (digit > 9) return false;
    v = v * 10 + digit;
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::int64_t>::max();
  if (v > kMax + (negative ? 1 : 0)) return false;
  // Two's complement: 0 - v is the negative number, the minimum included.
  out = static_cast<std::int64_t>(negative ? 0 - v : v);
  return true;
}

// 4 to 8 digits as a number, or false for any other byte among them. The
// bytes are checked and joined as one 64-bit word: a few steps for the
// whole text instead of a test and a multiply per digit. Its two
// overlapping loads stay within the text.
inline bool read_4_to_8_digits(const char* p, std::size_t n, std::uint64_t& out) {
  static_assert(std::endian::native == std::endian::little, "the first byte lies lowest");
  std::uint32_t head = 0;
  std::uint32_t tail = 0;
  std::memcpy(&head, p, 4);
  std::memcpy(&tail, p + n - 4, 4);
  // The text in the top n bytes, its first byte lowest; zero bytes below
  // stand for leading zeros.
  const unsigned shift = 8 * static_cast<unsigned>(8 - n);
  const std::uint64_t x = (std::uint64_t{tail} << 32) | (std::uint64_t{head} << shift);
  constexpr std::uint64_t kHigh = 0xf0f0f0f0f0f0f0f0;
  const std::uint64_t zeros = 0x3030303030303030ULL << shift;
  // Each byte of the text is '0' to '9': its high half is 3, and adding 6
  // to it leaves the high half 3 (a byte past '9' carries into it).
  if ((x & kHigh) != zeros || ((x + 0x0606060606060606) & kHigh) != zeros) return false;
  std::uint64_t d = x - zeros;
  // Pairs of digits, then fours, then the eight.
  d = d * 10 + (d >> 8);
  constexpr std::uint64_t kPairs = 0x000000ff000000ff;
  d = (((d & kPairs) * (100 + (1000000ULL << 32))) +
       (((d >> 16) & kPairs) * (1 + (10000ULL << 32)))) >>
      32;
  out = d;
  return true;
}

}  // namespace detail

// A column's text as a signed 64-bit integer, into `out`: an optional single
// '+' or '-', then one or more ASCII digits and nothing else, within the
// 64-bit range. NULL (nullopt), empty text, a sign alone, blanks, decimals,
// exponents and other bases give false and leave `out` alone. Leading zeros
// are fine; "-0" is 0. Inline: the pass reads eight a row.
inline bool read_integer(const std::optional<std::string_view>& text, std::int64_t& out) {
  if (!text) return false;
  const std::size_t n = text->size();
  const char* p = text->data();
  // The common shape, 1 to 18 digits with no sign, takes the shortest way:
  // it cannot overflow, so no digit and no number pays for a range check.
  // 4 to 8 characters are checked whole, the first included.
  if (n - 4 < 5) [[likely]] {
    std::uint64_t v = 0;
    if (!detail::read_4_to_8_digits(p, n, v)) return detail::read_integer_rest(*text, out);
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (n - 1 < 18) [[likely]] {
    std::uint64_t v = static_cast<unsigned char>(*p) - unsigned{'0'};
    if (v <= 9) [[likely]] {
      // The first digit is read: one digit takes no loop.
      for (const char* const end = p + n; ++p != end;) {
        const unsigned digit = static_cast<unsigned char>(*p) - unsigned{'0'};
        if (digit > 9) return false;
        v = v * 10 + digit;
      }
      out = static_cast<std::int64_t>(v);
      return true;
    }
  }
  return detail::read_integer_rest(*text, out);
}

}  // namespace group_days
