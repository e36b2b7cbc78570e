// Statement texts and column reading of the day grouping pass.
#include "day_text.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace group_days {
namespace {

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
    EXPECT_EQ(read_integer(c.text), c.expected);
  }
}

struct WriteCase {
  std::int64_t value;
  const char* text;
};

const WriteCase kWriteCases[] = {
    {0, "0"}, {7, "7"}, {-5, "-5"}, {kMax, "9223372036854775807"}, {kMin, "-9223372036854775808"},
};

TEST(AppendInteger, PlainDecimal) {
  for (const auto& c : kWriteCases) {
    SCOPED_TRACE(c.text);
    std::string out = "x=";
    append_integer(out, c.value);
    EXPECT_EQ(out, std::string("x=") + c.text);
    // What is written reads back as the same number.
    EXPECT_EQ(read_integer(std::string_view(out).substr(2)), c.value);
    EXPECT_LE(out.size() - 2, kMaxIntegerText) << "the pass reserves too little for it";
  }
}

TEST(Templates, LengthsBeforeSubstitution) {
  EXPECT_EQ(kSelectTemplate.size(), 211U);
  EXPECT_EQ(kUpdateTemplate.size(), 125U);
}

TEST(Templates, SelectTextByteForByte) {
  std::string sql = "left over from an earlier pass";
  const std::array<std::int64_t, 4> v{2026, 3, 9, kMin};
  fill_template(sql, kSelectTemplate, v);
  EXPECT_EQ(sql,
            "select id,meter_id,value,parameter_id,year,month,day,hour from meterdatahour \n"
            "\t\t\twhere year=2026 and month=3 and day=9 and loginfo_id = 3 and "
            "id > -9223372036854775808 and hour > 0 group by meter_id,parameter_id ,hour "
            "WITH ROLLUP");
}

TEST(Templates, UpdateTextByteForByte) {
  std::string sql;
  const std::array<std::int64_t, 6> v{-5, 12, 3, 2026, 12, 31};
  fill_template(sql, kUpdateTemplate, v);
  EXPECT_EQ(sql,
            "update meterdatahour set value = -5 where meter_id = 12 and parameter_id = 3 and "
            "year=2026 and month=12 and day=31 and hour=0 ");
}

const std::array<std::int64_t, 6> kFillCases[] = {
    {0, 0, 0, 0, 0, 0},
    {-5, 12, 3, 2026, 12, 31},
    {kMin, kMin, kMin, kMin, kMin, kMin},
    {kMax, kMax, kMax, kMax, kMax, kMax},
    {kMin, 1, kMax, -1, 10, -100},
};

// The split templates the pass fills give the text of fill_template, in a
// string that held something longer before and never needs more room.
TEST(Templates, SplitFillMatchesFillTemplate) {
  for (const auto& v : kFillCases) {
    SCOPED_TRACE(testing::PrintToString(v));
    std::string expected;
    fill_template(expected, kUpdateTemplate, v);
    std::string sql(300, 'x');
    kUpdateText.fill(sql, v);
    EXPECT_EQ(sql, expected);
    EXPECT_LE(sql.size(), kUpdateText.longest());

    const std::array<std::int64_t, 4> sv{v[0], v[1], v[2], v[3]};
    fill_template(expected, kSelectTemplate, sv);
    kSelectText.fill(sql, sv);
    EXPECT_EQ(sql, expected);
    EXPECT_LE(sql.size(), kSelectText.longest());
  }
}

}  // namespace
}  // namespace group_days
