// The texts of the pass's two statements and the reading of a column's text
// as an integer. Pure: no I/O.
#pragma once

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// The longest text append_integer makes: "-9223372036854775808".
inline constexpr std::size_t kMaxIntegerText = 20;

// Appends `v` in plain decimal: '-' for a negative number, no '+', no leading
// zeros. Every 64-bit value, the minimum included.
void append_integer(std::string& out, std::int64_t v);

// A statement template cut once, at compile time, at its N "%d": filling it
// appends the fixed pieces and the numbers and searches nothing. A template
// with another count of "%d" does not compile.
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

  // Replaces `out` by the text with `values` in place of the "%d", in order;
  // the same text as fill_template gives.
  void fill(std::string& out, const std::array<std::int64_t, N>& values) const {
    // Written in place: one pass over the room, no appends to check.
    out.resize_and_overwrite(longest_, [&](char* begin, std::size_t room) {
      char* p = begin;
      char* const end = begin + room;
      for (std::size_t i = 0; i < N; ++i) {
        std::memcpy(p, pieces_[i].data(), pieces_[i].size());
        p += pieces_[i].size();
        // The room holds every number at its longest.
        p = std::to_chars(p, end, values[i]).ptr;
      }
      std::memcpy(p, pieces_[N].data(), pieces_[N].size());
      p += pieces_[N].size();
      return static_cast<std::size_t>(p - begin);
    });
  }

 private:
  std::array<std::string_view, N + 1> pieces_{};
  std::size_t longest_ = 0;
};

inline constexpr SplitTemplate<4> kSelectText{kSelectTemplate};
inline constexpr SplitTemplate<6> kUpdateText{kUpdateTemplate};

// Replaces `out` by `templ` with each "%d", in order, replaced by the next of
// `values`. A "%d" beyond the values is kept as it stands; spare values are
// dropped. `out` is reused so a pass does not allocate per row.
void fill_template(std::string& out, std::string_view templ, std::span<const std::int64_t> values);

// A column's text as a signed 64-bit integer: an optional single '+' or '-',
// then one or more ASCII digits and nothing else, within the 64-bit range.
// NULL (nullopt), empty text, a sign alone, blanks, decimals, exponents and
// other bases give nullopt. Leading zeros are fine; "-0" is 0. Inline: the
// pass reads eight a row.
inline std::optional<std::int64_t> read_integer(std::optional<std::string_view> text) {
  if (!text || text->empty()) return std::nullopt;
  const char* p = text->data();
  const char* const end = p + text->size();
  // from_chars takes a '-' but no '+'; a '-' after the '+' must not get through.
  if (*p == '+') {
    ++p;
    if (p == end || *p == '-') return std::nullopt;
  }
  std::int64_t v = 0;
  const auto [stop, ec] = std::from_chars(p, end, v);
  if (ec != std::errc{} || stop != end) return std::nullopt;
  return v;
}

}  // namespace group_days
