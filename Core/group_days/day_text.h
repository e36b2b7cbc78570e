// The texts of the pass's two statements and the reading of a column's text
// as an integer. Pure: no I/O.
#pragma once

#include <cstdint>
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

// Replaces `out` by `templ` with each "%d", in order, replaced by the next of
// `values`. A "%d" beyond the values is kept as it stands; spare values are
// dropped. `out` is reused so a pass does not allocate per row.
void fill_template(std::string& out, std::string_view templ, std::span<const std::int64_t> values);

// A column's text as a signed 64-bit integer: an optional single '+' or '-',
// then one or more ASCII digits and nothing else, within the 64-bit range.
// NULL (nullopt), empty text, a sign alone, blanks, decimals, exponents and
// other bases give nullopt. Leading zeros are fine; "-0" is 0.
std::optional<std::int64_t> read_integer(std::optional<std::string_view> text);

}  // namespace group_days
