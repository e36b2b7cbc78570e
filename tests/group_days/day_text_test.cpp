// Statement texts and column reading of the day grouping pass.
#include "day_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "column_integer.h"

namespace group_days {
namespace {

// The update as the pass writes it: into a room of stale bytes, cut to its length.
std::string written_update(const std::array<ColumnNumber, 6>& numbers) {
  std::string room(kUpdateText.longest(), 'x');
  room.resize(kUpdateText.write(room.data(), numbers));
  return room;
}

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct ReadCase {
  const char* name;
  std::optional<std::string_view> text;
  std::optional<std::int64_t> expected;
};

const ReadCase kReadCases[] = {
    {"plain", "42", 42},
    {"zero", "0", 0},
    {"minus zero", "-0", 0},
    {"plus zero", "+0", 0},
    {"negative", "-5", -5},
    {"plus sign and leading zeros", "+007", 7},
    {"leading zeros", "007", 7},
    {"many leading zeros before the maximum", "0000009223372036854775807", kMax},
    {"maximum", "9223372036854775807", kMax},
    // The longest text of the common shape, and the first beyond it.
    {"eighteen digits", "999999999999999999", 999999999999999999},
    {"nineteen digits", "1000000000000000000", 1000000000000000000},
    {"minus eighteen digits", "-999999999999999999", -999999999999999999},
    {"letter after eighteen digits", "99999999999999999x", std::nullopt},
    {"one digit", "7", 7},
    {"minimum", "-9223372036854775808", kMin},
    {"maximum plus one", "9223372036854775808", std::nullopt},
    {"minimum minus one", "-9223372036854775809", std::nullopt},
    {"twenty digits", "18446744073709551616", std::nullopt},
    {"unsigned wrap to a small number", "18446744073709551617", std::nullopt},
    {"NULL", std::nullopt, std::nullopt},
    {"empty", "", std::nullopt},
    {"plus alone", "+", std::nullopt},
    {"minus alone", "-", std::nullopt},
    {"two signs", "+-1", std::nullopt},
    {"double minus", "--1", std::nullopt},
    {"blank before", " 1", std::nullopt},
    {"blank after", "1 ", std::nullopt},
    {"blank between sign and digits", "- 1", std::nullopt},
    {"decimal", "1.0", std::nullopt},
    {"decimal column", "5.00", std::nullopt},
    {"fraction", "12.5", std::nullopt},
    {"exponent", "1e3", std::nullopt},
    {"hexadecimal", "0x10", std::nullopt},
    {"digit separator", "1_000", std::nullopt},
    {"trailing letter", "12a", std::nullopt},
    {"tab", "\t1", std::nullopt},
    {"embedded NUL",
     std::string_view("1\0"
                      "2",
                      3),
     std::nullopt},
    {"non-ASCII digit", "\xd9\xa1", std::nullopt},  // ARABIC-INDIC DIGIT ONE
    // The '+' is taken off before the digits are read; what follows it must
    // stand alone.
    {"minus after plus", "+-5", std::nullopt},
    {"minus zero after plus", "+-0", std::nullopt},
    {"plus after minus", "-+5", std::nullopt},
    {"double plus", "++5", std::nullopt},
    {"blank after plus", "+ 5", std::nullopt},
    {"plus and the maximum", "+9223372036854775807", kMax},
    {"plus and the maximum plus one", "+9223372036854775808", std::nullopt},
    {"leading zeros before the minimum", "-00009223372036854775808", kMin},
    {"twenty nines", "99999999999999999999", std::nullopt},
    {"minus twenty nines", "-99999999999999999999", std::nullopt},
    {"plus twenty digits", "+18446744073709551616", std::nullopt},
};

TEST(ReadInteger, StrictSignedDecimal) {
  for (const auto& c : kReadCases) {
    SCOPED_TRACE(c.name);
    std::int64_t v = 12345;
    const bool ok = read_integer(c.text, v);
    EXPECT_EQ(ok ? std::optional(v) : std::nullopt, c.expected);
    if (!ok) {
      EXPECT_EQ(v, 12345) << "a refused text changed the number";
    }
  }
}

// The common shapes take a shorter way than the rest: every byte in every
// place of texts of 1 to 19 characters gives what the general reading gives.
TEST(ReadInteger, EveryByteInEveryPlaceAsTheGeneralReading) {
  for (const std::string_view base : {"9223372036854775807", "0000000000000000000"}) {
    for (std::size_t n = 1; n <= base.size(); ++n) {
      for (std::size_t at = 0; at < n; ++at) {
        for (int b = 0; b < 256; ++b) {
          std::string text(base.substr(0, n));
          text[at] = static_cast<char>(b);
          std::int64_t fast = 12345;
          std::int64_t general = 12345;
          const bool fast_ok = read_integer(text, fast);
          const bool general_ok = detail::read_integer_rest(text, general);
          ASSERT_EQ(fast_ok, general_ok) << "byte " << b << " at " << at << " of " << text.size();
          ASSERT_EQ(fast, general) << "byte " << b << " at " << at << " of " << text.size();
        }
      }
    }
  }
}

TEST(Templates, SelectTextByteForByte) {
  std::string sql = "left over from an earlier pass";
  kSelectText.fill(sql, {2026, 3, 9, kMin});
  EXPECT_EQ(sql,
            "select id,meter_id,value,parameter_id,year,month,day,hour from meterdatahour \n"
            "\t\t\twhere year=2026 and month=3 and day=9 and loginfo_id = 3 and "
            "id > -9223372036854775808 and hour > 0 group by meter_id,parameter_id ,hour "
            "WITH ROLLUP");
}

struct UpdateCase {
  std::array<std::int64_t, 6> values;
  const char* text;
};

const UpdateCase kUpdateCases[] = {
    {{-5, 12, 3, 2026, 12, 31},
     "update meterdatahour set value = -5 where meter_id = 12 and parameter_id = 3 and "
     "year=2026 and month=12 and day=31 and hour=0 "},
    {{0, 0, 0, 0, 0, 0},
     "update meterdatahour set value = 0 where meter_id = 0 and parameter_id = 0 and "
     "year=0 and month=0 and day=0 and hour=0 "},
    {{kMax, 1, -1, 10, -100, 7},
     "update meterdatahour set value = 9223372036854775807 where meter_id = 1 and "
     "parameter_id = -1 and year=10 and month=-100 and day=7 and hour=0 "},
    // Every number at its longest: the text the pass reserves room for.
    {{kMin, kMin, kMin, kMin, kMin, kMin},
     "update meterdatahour set value = -9223372036854775808 where meter_id = "
     "-9223372036854775808 and parameter_id = -9223372036854775808 and "
     "year=-9223372036854775808 and month=-9223372036854775808 and "
     "day=-9223372036854775808 and hour=0 "},
};

// In a string that held something longer before, and never more than the
// room reserved: the numbers in plain decimal.
TEST(Templates, UpdateTextByteForByte) {
  for (const auto& c : kUpdateCases) {
    SCOPED_TRACE(c.text);
    std::string sql(400, 'x');
    kUpdateText.fill(sql, c.values);
    EXPECT_EQ(sql, c.text);
    EXPECT_LE(sql.size(), kUpdateText.longest());
  }
  std::string longest;
  kUpdateText.fill(longest, kUpdateCases[3].values);
  EXPECT_EQ(longest.size(), kUpdateText.longest()) << "the room is not the longest text";
}

// Numbers filled from the column texts they were read from: the same bytes
// as the numbers formatted, whether the text is copied as it is or its
// shape must be written again. Each shape stands in all six places, and in
// a place beside other lengths.
TEST(Templates, UpdateTextFromColumnsAsFormatted) {
  const std::string_view shapes[] = {
      "0", "7", "42", "123", "2026", "12345", "1234567", "12345678", "123456789",
      // Sixteen digits, the longest copied, and one more.
      "1234567890123456", "12345678901234567", "9223372036854775807",
      // Shapes that to_chars writes otherwise.
      "-5", "+7", "007", "00", "-0", "+0", "0012345678", "-9223372036854775808",
      "0000009223372036854775807", "+9223372036854775807", "-00009223372036854775808"};
  for (const std::string_view shape : shapes) {
    SCOPED_TRACE(shape);
    std::int64_t v = 0;
    ASSERT_TRUE(read_integer(shape, v));
    const std::string_view other = "31";
    const std::array<std::array<std::string_view, 6>, 2> texts = {{
        {shape, shape, shape, shape, shape, shape},
        {other, shape, other, "2026", shape, other},
    }};
    for (const auto& t : texts) {
      std::array<std::int64_t, 6> values{};
      std::array<ColumnNumber, 6> numbers{};
      for (std::size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(read_integer(t[i], values[i]));
        numbers[i] = ColumnNumber{t[i], values[i]};
      }
      std::string formatted;
      kUpdateText.fill(formatted, values);
      EXPECT_EQ(written_update(numbers), formatted);
    }
  }
  // The formatted text itself, for a shape copied and shapes written again.
  EXPECT_EQ(
      written_update({ColumnNumber{"+007", 7}, ColumnNumber{"12", 12}, ColumnNumber{"-0", 0},
                      ColumnNumber{"2026", 2026}, ColumnNumber{"00", 0}, ColumnNumber{"0", 0}}),
      "update meterdatahour set value = 7 where meter_id = 12 and parameter_id = 0 and "
      "year=2026 and month=0 and day=0 and hour=0 ");
}

}  // namespace
}  // namespace group_days
