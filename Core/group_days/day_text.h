// The texts of the pass's two statements, written from their templates.
// Pure: no I/O.
#pragma once

#include <array>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace group_days {

// The select of one pass; its four %d take year, month, day and last_id.
inline constexpr std::string_view kSelectTemplate =
    "select id,meter_id,value,parameter_id,year,month,day,hour from meterdatahour"
    " \n\t\t\t"
    "where year=%d and month=%d and day=%d and loginfo_id = 3 and id > %d and hour > 0 "
    "group by meter_id,parameter_id ,hour WITH ROLLUP";

// The update of the day rows; its six %d take value, meter_id, parameter_id,
// year, month and day.
inline constexpr std::string_view kUpdateTemplate =
    "update meterdatahour set value = %d where meter_id = %d and parameter_id = %d and "
    "year=%d and month=%d and day=%d and hour=0 ";

// The longest text of a 64-bit number: "-9223372036854775808".
inline constexpr std::size_t kMaxIntegerText = 20;

// A number and the column text that read_integer read it from (a view
// that must hold until the fill is done).
struct ColumnNumber {
  std::string_view text;
  std::int64_t value = 0;
};

// A statement template cut once, at compile time, at its N "%d": filling it
// writes the fixed pieces and the numbers in plain decimal ('-' for a
// negative number, no '+', no leading zeros) and searches nothing. A
// template with another count of "%d" does not compile.
template <std::size_t N>
class SplitTemplate {
 public:
  consteval explicit SplitTemplate(std::string_view templ) {
    for (std::size_t i = 0; i < N; ++i) {
      const std::size_t at = templ.find("%d");
      if (at == std::string_view::npos) throw "the template has too few %d";
      pieces_[i] = templ.substr(0, at);
      templ.remove_prefix(at + 2);
    }
    if (templ.find("%d") != std::string_view::npos) throw "the template has too many %d";
    pieces_[N] = templ;
    for (const std::string_view p : pieces_) longest_ += p.size();
    longest_ += N * kMaxIntegerText;
  }

  // The text with every number at its longest: reserved once, no fill allocates.
  constexpr std::size_t longest() const { return longest_; }

  // Replaces `out` by the text with `values` in place of the "%d", in order.
  void fill(std::string& out, const std::array<std::int64_t, N>& values) const {
    // Written in place: one pass over the room, no appends to check.
    out.resize_and_overwrite(longest_, [&](char* begin, std::size_t) {
      return write_pieces(begin, [&](char* p, std::size_t i) {
        // The room holds every number at its longest.
        return std::to_chars(p, p + kMaxIntegerText, values[i]).ptr;
      });
    });
  }

  // The same text for numbers read from columns, written from `room`, which
  // holds longest() bytes; gives its length. A column's text that is
  // already what to_chars would write (digits, no leading zero but in "0")
  // is copied as it is, and only the rare other shapes ('+', '-', leading
  // zeros, over 16 digits) are formatted again. Saves formatting six
  // numbers an update.
  std::size_t write(char* room, const std::array<ColumnNumber, N>& numbers) const {
    return write_pieces(room, [&](char* p, std::size_t i) {
      const ColumnNumber& c = numbers[i];
      if (is_plain_decimal(c.text)) [[likely]]
        return put_short(p, c.text.data(), c.text.size());
      return std::to_chars(p, p + kMaxIntegerText, c.value).ptr;
    });
  }

 private:
  template <class PutNumber>
  std::size_t write_pieces(char* begin, PutNumber put_number) const {
    char* p = begin;
    // Unrolled, so that each piece's length is a constant: a few fixed
    // moves each instead of a memcpy call with a length read at run time.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((p = put(p, pieces_[I]), p = put_number(p, I)), ...);
    }(std::make_index_sequence<N>{});
    p = put(p, pieces_[N]);
    return static_cast<std::size_t>(p - begin);
  }

  static char* put(char* p, std::string_view piece) {
    std::memcpy(p, piece.data(), piece.size());
    return p + piece.size();
  }

  // A read integer's text that to_chars would write alike, short enough
  // for put_short.
  static bool is_plain_decimal(std::string_view text) {
    const unsigned lead = static_cast<unsigned char>(text[0]) - unsigned{'1'};
    return text.size() <= 16 && (lead < 9 || text == "0");
  }

  // 1 to 16 bytes in at most two overlapping moves of a fixed size: no
  // memcpy call for a length known only now.
  static char* put_short(char* p, const char* s, std::size_t n) {
    if (n >= 8) {
      move<8>(p, s);
      move<8>(p + n - 8, s + n - 8);
    } else if (n >= 4) {
      move<4>(p, s);
      move<4>(p + n - 4, s + n - 4);
    } else {
      p[0] = s[0];
      p[n / 2] = s[n / 2];
      p[n - 1] = s[n - 1];
    }
    return p + n;
  }

  template <std::size_t Size>
  static void move(char* to, const char* from) {
    char bytes[Size];
    std::memcpy(bytes, from, Size);
    std::memcpy(to, bytes, Size);
  }

  std::array<std::string_view, N + 1> pieces_{};
  std::size_t longest_ = 0;
};

inline constexpr SplitTemplate<4> kSelectText{kSelectTemplate};
inline constexpr SplitTemplate<6> kUpdateText{kUpdateTemplate};

}  // namespace group_days
