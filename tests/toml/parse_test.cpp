// The TOML reader against documents of each section of the 0.4.0 text:
// valid ones with the whole tree they give, invalid ones with where the error
// is reported.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "dump.h"
#include "toml.h"

using namespace std::string_view_literals;

namespace {

// Feeds small TOML documents to toml::parse and checks each outcome against tables of rows. Rows
// of Valid go through expect_valid, which compares the dump of the root table with the expected
// tree, and rows of Invalid through expect_invalid, which demands an error and checks its
// position. The array templates only count the rows and hand them on as a pointer range. Each row
// is parsed on its own and no state is shared, so rows can be added or reordered freely. The last
// two tests look at the wording of the error message instead of its position.
struct Valid {
  const char* name;
  // A plain literal converts up to its first NUL, so a document that contains a NUL byte needs the
  // sv suffix to keep its full length, as the "raw NUL" row does.
  std::string_view text;
  const char* tree;  // tomltest::dump of the root table
};

struct Invalid {
  const char* name;
  std::string_view text;
  // Counted from 1, which leaves 0 free to mean that the row makes no claim.
  std::uint32_t line;    // where the error must be reported; 0: not checked
  std::uint32_t column;  // 0: not checked
};

// A row that fails to parse ends this helper through ASSERT_TRUE, so the later rows of that table
// are not run, though the calling test goes on. A wrong tree only fails EXPECT_EQ, and the next
// row still runs.
void expect_valid(const Valid* begin, const Valid* end) {
  for (const Valid* c = begin; c != end; ++c) {
    // All rows fail at the same source line, so the trace is what tells which row it was. It lasts
    // for one pass of the loop.
    SCOPED_TRACE(c->name);
    auto r = toml::parse(c->text);
    // The streamed part is evaluated only when the assertion fails, so error() is not asked of a
    // result that holds a tree.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The std::string on the left makes this a comparison of contents, not of pointers. It is
    // exact, so the order of entries and the spelling of numbers count too.
    EXPECT_EQ(tomltest::dump(*r), c->tree);
  }
}

// An accepted document stops the table here, because without an error there is no position to
// check. Wrong lines, columns or messages are only recorded, so one run shows all of them for a
// row.
void expect_invalid(const Invalid* begin, const Invalid* end) {
  for (const Invalid* c = begin; c != end; ++c) {
    SCOPED_TRACE(c->name);
    auto r = toml::parse(c->text);
    // The tree is dumped only on failure, when r does hold a value, and shows what the reader made
    // of the bad text.
    ASSERT_FALSE(r.has_value()) << "accepted as " << tomltest::dump(*r);
    EXPECT_FALSE(r.error().message().empty());
    if (c->line != 0) {
      EXPECT_EQ(r.error().line, c->line) << r.error().message();
      EXPECT_NE(r.error().message().find("line " + std::to_string(c->line)), std::string::npos)
          << r.error().message();
    }
    // Checked apart from the line, so a row can fix the line and leave the column open, as {1, 0}
    // does.
    if (c->column != 0) {
      EXPECT_EQ(r.error().column, c->column) << r.error().message();
    }
  }
}

// Taking the array by reference keeps its length in the type, so N is deduced and a new row needs
// no count changed. A plain pointer parameter would lose it.
template <std::size_t N>
void expect_valid(const Valid (&cases)[N]) {
  expect_valid(cases, cases + N);
}
template <std::size_t N>
void expect_invalid(const Invalid (&cases)[N]) {
  // With two pointer arguments the call picks the range overload, not this template again. cases +
  // N is one past the last row and is never read.
  expect_invalid(cases, cases + N);
}

// "Whitespace means tab (0x09) or space (0x20). Newline means LF (0x0A) or
// CRLF (0x0D0A)." "A TOML file must contain only UTF-8 encoded Unicode
// characters."
TEST(TomlText, AcceptsBlanksAndLineEnds) {
  // Empty text is a valid document with an empty root table, not an error, and the last line needs
  // no line end.
  const Valid cases[] = {
      {"empty text", "", "{}"},
      {"blank lines and comments only", "\n  \n# one\n\t# two\n\n", "{}"},
      {"tabs and spaces around", "\t a \t=\t 1 \t\n", "{a=1}"},
      {"CR LF line ends", "a = 1\r\nb = 'x'\r\n[t]\r\nc = 2\r\n", "{a=1,b=\"x\",t={c=2}}"},
      {"no final line break", "a = 1", "{a=1}"},
  };
  expect_valid(cases);
}

TEST(TomlText, RejectsWhatIsNotBlankOrUtf8) {
  // The byte-order mark stands in a literal of its own because a hex escape takes every hex digit
  // that follows: joined up, the 'a' of "a = 1" would become part of \xBF. Where a column is given
  // for a bad byte it is that of the byte itself: in "a = 1\r" the CR is the sixth character, and
  // in the comment row the column is that of the lead byte \xC3, not of the byte that fails to
  // continue it.
  const Invalid cases[] = {
      {"byte-order mark",
       "\xEF\xBB\xBF"
       "a = 1\n",
       1, 1},
      {"lone CR between lines", "a = 1\rb = 2\n", 1, 6},
      {"lone CR at the end", "a = 1\r", 1, 6},
      {"form feed as blank", "a =\f1\n", 1, 4},
      {"non-ASCII outside a string", "a = 1\n\xC3\xA9 = 2\n", 2, 1},
      {"invalid UTF-8 in a comment", "a = 1\n# \xC3\x28\n", 2, 3},
      {"overlong form in a string", "a = \"\xC0\xAF\"\n", 1, 0},
      {"encoded surrogate in a string", "a = \"\xED\xA0\x80\"\n", 1, 0},
      {"above U+10FFFF in a string", "a = \"\xF4\x90\x80\x80\"\n", 1, 0},
      {"sequence cut by the end", "a = 'x\xE2\x82", 1, 0},
      {"stray continuation byte", "a = '\x80'\n", 1, 0},
  };
  expect_invalid(cases);
}

// "They go from the symbol to the end of the line."
TEST(TomlComment, RunsToTheEndOfTheLine) {
  // The first row holds two hashes: the one inside the quotes belongs to the value and only the
  // one after the closing quote starts a comment.
  const Valid cases[] = {
      {"behind a value, hash in the string", "a = \"x # y\" # z\n", "{a=\"x # y\"}"},
      {"behind a header", "[t] # c\nb = 1\n", "{t={b=1}}"},
      {"non-ASCII text", "# h\xC3\xA9llo \xE2\x98\x83\na = 1\n", "{a=1}"},
      {"at the end without line break", "a = 1 #", "{a=1}"},
  };
  expect_valid(cases);
}

// "Basic strings are surrounded by quotation marks." ... "All other escape
// sequences not listed above are reserved".
TEST(TomlString, BasicResolvesEveryEscape) {
  const Valid cases[] = {
      {"short escapes", R"(a = "\b\t\n\f\r\"\\")", R"({a="\x08\x09\x0A\x0C\x0D\"\\"})"},
      {"the text's example",
       R"(a = "I'm a string. \"You can quote me\". Name\tJos\u00E9\nLocation\tSF.")",
       "{a=\"I'm a string. \\\"You can quote me\\\". Name\\x09Jos\xC3\xA9\\x0ALocation\\x09SF.\"}"},
      {"\\u lower-case hex", R"(a = "\u00e9\u20AC")", "{a=\"\xC3\xA9\xE2\x82\xAC\"}"},
      {"\\U astral", R"(a = "\U0001F600")", "{a=\"\xF0\x9F\x98\x80\"}"},
      {"\\U largest scalar", R"(a = "\U0010FFFF")", "{a=\"\xF4\x8F\xBF\xBF\"}"},
      {"\\u0000", R"(a = "x\u0000y")", R"({a="x\x00y"})"},
      {"raw non-ASCII", "a = \"\xCA\x8E\xC7\x9D\xCA\x9E\"", "{a=\"\xCA\x8E\xC7\x9D\xCA\x9E\"}"},
      {"DEL is not a control character here", "a = \"\x7F\"", R"({a="\x7F"})"},
      {"empty", R"(a = "")", R"({a=""})"},
  };
  expect_valid(cases);
}

TEST(TomlString, BasicRejectsWhatMustBeEscaped) {
  const Invalid cases[] = {
      {"line break", "a = \"x\ny\"\n", 1, 0},
      {"CR LF line break", "a = \"x\r\ny\"\n", 1, 0},
      {"unterminated at the end", "a = \"abc", 1, 0},
      {"undefined escape \\x", R"(a = "\x41")", 1, 6},
      {"undefined escape \\a", R"(a = "\a")", 1, 6},
      {"backslash space", R"(a = "\ ")", 1, 6},
      {"\\u with three digits", R"(a = "\u00E")", 1, 6},
      {"\\U with seven digits", R"(a = "\U0001F60")", 1, 6},
      {"\\u surrogate", R"(a = "\uD800")", 1, 6},
      {"\\U above U+10FFFF", R"(a = "\U00110000")", 1, 6},
      {"raw tab: 0.4.0 wants it escaped", "a = \"x\ty\"\n", 1, 7},
      {"raw NUL", "a = \"x\0y\"\n"sv, 1, 7},
      {"raw escape character", "a = \"\x1B\"\n", 1, 6},
  };
  expect_invalid(cases);
}

// "A newline immediately following the opening delimiter will be trimmed."
// "For writing long strings without introducing extraneous whitespace, end a
// line with a \."
TEST(TomlString, MultiLineBasic) {
  // Only one line break is dropped after the opening quotes: a break followed by a second one and
  // x gives \x0Ax. A backslash at the end of a line removes the break, any blank lines and the
  // indentation up to the next visible character. One or two quotes in a row are content, since it
  // takes three to close.
  const Valid cases[] = {
      {"first line break trimmed", "a = \"\"\"\nRoses are red\nViolets are blue\"\"\"",
       R"({a="Roses are red\x0AViolets are blue"})"},
      {"first CR LF trimmed, later ones kept", "a = \"\"\"\r\nx\r\ny\"\"\"", R"({a="x\x0D\x0Ay"})"},
      {"only the first line break trimmed", "a = \"\"\"\n\nx\"\"\"", R"({a="\x0Ax"})"},
      {"line-ending backslash",
       "a = \"\"\"\nThe quick brown \\\n\n\n  fox jumps over \\\n    the lazy dog.\"\"\"",
       R"({a="The quick brown fox jumps over the lazy dog."})"},
      {"backslash right after the opening",
       "a = \"\"\"\\\n       The quick brown \\\n       fox jumps over \\\n       the lazy "
       "dog.\\\n       \"\"\"",
       R"({a="The quick brown fox jumps over the lazy dog."})"},
      {"backslash before CR LF", "a = \"\"\"x\\\r\n   y\"\"\"", R"({a="xy"})"},
      {"escapes", R"(a = """\u0041\t\"""")", R"({a="A\x09\""})"},
      {"quotes inside", R"(a = """x "y" ""z""")", R"({a="x \"y\" \"\"z"})"},
      {"tab and other blanks kept", "a = \"\"\"\t x \"\"\"", R"({a="\x09 x "})"},
      {"empty", R"(a = """""")", R"({a=""})"},
  };
  expect_valid(cases);
}

TEST(TomlString, MultiLineBasicRejects) {
  const Invalid cases[] = {
      {"unterminated", "a = \"\"\"\nabc\n", 3, 0},
      {"a fourth quote after the closing", "a = \"\"\"x\"\"\"\"\n", 1, 0},
      {"blank between backslash and line break", "a = \"\"\"x\\ \ny\"\"\"", 1, 9},
      {"undefined escape on a later line", "a = \"\"\"\nx\ny\\q\"\"\"", 3, 2},
      {"control character", "a = \"\"\"x\x01\"\"\"", 1, 9},
      {"lone CR", "a = \"\"\"x\ry\"\"\"", 1, 0},
  };
  expect_invalid(cases);
}

// "Literal strings are surrounded by single quotes." ... "there is no
// escaping whatsoever".
TEST(TomlString, LiteralTakesTextAsWritten) {
  // The doubled backslashes in the trees come from dump, which escapes them; the value itself
  // holds what was written. That is also why a backslash before a line break stays, together with
  // the break, unlike in a basic multi-line string.
  const Valid cases[] = {
      {"windows path", R"(a = 'C:\Users\nodejs\templates')",
       R"({a="C:\\Users\\nodejs\\templates"})"},
      {"trailing backslash", R"(a = '\\ServerX\admin$\system32\')",
       R"({a="\\\\ServerX\\admin$\\system32\\"})"},
      {"double quotes", R"(a = 'Tom "Dubs" Preston-Werner')",
       R"({a="Tom \"Dubs\" Preston-Werner"})"},
      {"regex", R"(a = '<\i\c*\s*>')", R"({a="<\\i\\c*\\s*>"})"},
      {"tab", "a = 'x\ty'", R"({a="x\x09y"})"},
      {"hash", "a = '#x' #y", R"({a="#x"})"},
      {"multi-line, quote inside", R"(a = '''I [dw]on't need \d{2} apples''')",
       R"({a="I [dw]on't need \\d{2} apples"})"},
      {"multi-line, first break trimmed",
       "a = '''\nThe first newline is\ntrimmed in raw strings.\n   All other whitespace\n   is "
       "preserved.\n'''",
       R"({a="The first newline is\x0Atrimmed in raw strings.\x0A   All other whitespace\x0A   is preserved.\x0A"})"},
      {"multi-line, two quotes inside", "a = '''a''b'''", R"({a="a''b"})"},
      {"multi-line, backslash at line end kept", "a = '''x\\\ny'''", R"({a="x\\\x0Ay"})"},
  };
  expect_valid(cases);
}

TEST(TomlString, LiteralRejects) {
  const Invalid cases[] = {
      {"line break", "a = 'x\ny'\n", 1, 0},
      {"unterminated", "a = 'abc\n", 1, 0},
      {"control character", "a = 'x\x01'\n", 1, 7},
      {"multi-line unterminated", "a = '''abc\n\n", 3, 0},
      {"multi-line control character", "a = '''\nx\x02'''", 2, 2},
  };
  expect_invalid(cases);
}

// "Leading zeros are not allowed. Hex, octal, and binary forms are not
// allowed." "Each underscore must be surrounded by at least one digit."
TEST(TomlInteger, Accepts) {
  // The smallest value has a magnitude one above the largest, so its digits do not fit a signed
  // 64-bit integer until the sign is taken into account. Integers have no negative zero: -0 prints
  // as 0.
  const Valid cases[] = {
      {"the text's examples", "a = +99\nb = 42\nc = 0\nd = -17\n", "{a=99,b=42,c=0,d=-17}"},
      {"underscores", "a = 1_000\nb = 5_349_221\nc = 1_2_3_4_5\n", "{a=1000,b=5349221,c=12345}"},
      {"signed zero", "a = +0\nb = -0\n", "{a=0,b=0}"},
      {"largest", "a = 9_223_372_036_854_775_807", "{a=9223372036854775807}"},
      {"smallest", "a = -9223372036854775808", "{a=-9223372036854775808}"},
  };
  expect_valid(cases);
}

// A malformed number is reported where the value starts, column 5, and not at the offending
// character: in 1__0 that would be column 7. The last row differs because a blank ends the number;
// 1 is then a good value and the 2 at column 7 is stray text. Values out of range are errors and
// are neither wrapped nor clamped.
TEST(TomlInteger, Rejects) {
  const Invalid cases[] = {
      {"leading zero", "a = 01", 1, 5},
      {"signed leading zero", "a = +01", 1, 5},
      {"double zero", "a = 00", 1, 5},
      {"zero then underscore", "a = 0_0", 1, 5},
      {"hex", "a = 0x1F", 1, 5},
      {"octal", "a = 0o17", 1, 5},
      {"binary", "a = 0b11", 1, 5},
      {"leading underscore", "a = _1", 1, 5},
      {"trailing underscore", "a = 1_", 1, 5},
      {"double underscore", "a = 1__0", 1, 5},
      {"sign alone", "a = +", 1, 5},
      {"two signs", "a = +-1", 1, 5},
      {"one past the largest", "a = 9223372036854775808", 1, 5},
      {"one below the smallest", "a = -9223372036854775809", 1, 5},
      {"far too large", "a = 123456789012345678901234567890", 1, 5},
      {"inf", "a = inf", 1, 5},
      {"nan", "a = nan", 1, 5},
      {"signed inf", "a = +inf", 1, 5},
      {"signed nan", "a = -nan", 1, 5},
      {"suffix", "a = 12L", 1, 5},
      {"two numbers", "a = 1 2", 1, 7},
  };
  expect_invalid(cases);
}

// "A float consists of an integer part ... followed by a fractional part
// and/or an exponent part."
TEST(TomlFloat, Accepts) {
  // The trees show the double that was stored, not the digits that were typed. Near 9224617
  // neighbouring doubles are about 1.9e-9 apart, so 9_224_617.445_991_228_313 comes back as
  // 9224617.445991227. Unlike an integer out of range, a float too large becomes inf and one too
  // small becomes 0.0. Negative zero keeps its sign.
  const Valid cases[] = {
      {"fractional", "a = +1.0\nb = 3.1415\nc = -0.01\n", "{a=1.0,b=3.1415,c=-0.01}"},
      {"exponent", "a = 5e+22\nb = 1e6\nc = -2E-2\n", "{a=5e+22,b=1e+06,c=-0.02}"},
      {"both", "a = 6.626e-34", "{a=6.626e-34}"},
      {"underscores", "a = 9_224_617.445_991_228_313", "{a=9224617.445991227}"},
      {"exponent too large for a double", "a = 1e1_000\nb = -1e1000\n", "{a=inf,b=-inf}"},
      {"too small for a double", "a = 1e-400\nb = 0.000001e-400\n", "{a=0.0,b=0.0}"},
      {"signed zeros", "a = 0.0\nb = -0.0\nc = 0e0\n", "{a=0.0,b=-0.0,c=0.0}"},
      {"exponent with leading zero", "a = 1e06", "{a=1e+06}"},
  };
  expect_valid(cases);
}

// An underscore needs a digit on both sides, so it may not touch the dot, the e or the end. The
// rule on leading zeros covers the integer part only: 01.5 fails here while 1e06 is accepted
// above. As with integers, the column is that of the value's start.
TEST(TomlFloat, Rejects) {
  const Invalid cases[] = {
      {"no fraction digits", "a = 1.", 1, 5},
      {"no integer part", "a = .5", 1, 5},
      {"dot before exponent", "a = 1.e5", 1, 5},
      {"exponent without digits", "a = 1e", 1, 5},
      {"exponent sign without digits", "a = 1e+", 1, 5},
      {"underscore before dot", "a = 1_.5", 1, 5},
      {"underscore after dot", "a = 1._5", 1, 5},
      {"underscore before exponent", "a = 1_e5", 1, 5},
      {"underscore after e", "a = 1e_5", 1, 5},
      {"trailing underscore", "a = 1.5_", 1, 5},
      {"leading zero", "a = 01.5", 1, 5},
      {"two dots", "a = 1.5.3", 1, 5},
      {"exponent before fraction", "a = 1e5.3", 1, 5},
      {"suffix", "a = 3.14f", 1, 5},
      {"inf with fraction", "a = inf.0", 1, 5},
  };
  expect_invalid(cases);
}

// "Always lowercase."
TEST(TomlBoolean, OnlyLowerCase) {
  // Both tables can share one test because a fatal failure inside expect_valid leaves only that
  // helper, and the invalid rows are still run.
  const Valid valid[] = {{"both", "a = true\nb = false", "{a=true,b=false}"}};
  expect_valid(valid);
  // The whole word has to match, so trueish is not read as true with text behind it; it is one bad
  // value, reported at its start.
  const Invalid invalid[] = {
      {"capital", "a = True", 1, 5},
      {"all capitals", "a = FALSE", 1, 5},
      {"longer word", "a = trueish", 1, 5},
      {"cut short", "a = fals", 1, 5},
  };
  expect_invalid(invalid);
}

// "Datetimes are RFC 3339 dates."
TEST(TomlDatetime, Accepts) {
  // The offset is kept as written and the time is not converted to UTC; Z is the same as +00:00.
  // Fractions are held to nine digits: .999999 is filled up to 999999000, and the tenth digit of
  // .1234567891 is dropped.
  const Valid cases[] = {
      {"UTC", "a = 1979-05-27T07:32:00Z", "{a=1979-05-27T07:32:00.000000000+00:00}"},
      {"negative offset", "a = 1979-05-27T00:32:00-07:00",
       "{a=1979-05-27T00:32:00.000000000-07:00}"},
      {"fraction", "a = 1979-05-27T00:32:00.999999-07:00",
       "{a=1979-05-27T00:32:00.999999000-07:00}"},
      {"fraction past nanoseconds", "a = 2000-01-01T00:00:00.1234567891Z",
       "{a=2000-01-01T00:00:00.123456789+00:00}"},
      {"positive half-hour offset", "a = 2020-12-31T23:59:59+05:30",
       "{a=2020-12-31T23:59:59.000000000+05:30}"},
      {"lower-case t and z", "a = 1979-05-27t07:32:00z", "{a=1979-05-27T07:32:00.000000000+00:00}"},
      {"leap day", "a = 2000-02-29T00:00:00Z", "{a=2000-02-29T00:00:00.000000000+00:00}"},
      {"leap second", "a = 2016-12-31T23:59:60Z", "{a=2016-12-31T23:59:60.000000000+00:00}"},
      {"in an array", "a = [1979-05-27T07:32:00Z, 1980-01-01T00:00:00Z]",
       "{a=[1979-05-27T07:32:00.000000000+00:00,1980-01-01T00:00:00.000000000+00:00]}"},
  };
  expect_valid(cases);
}

// Days are checked against the month and the leap year rule: 1900 is divisible by 100 but not by
// 400 and has no February 29, while 2000 has one. Second 60 is accepted for leap seconds, so 61 is
// the first bad one. The position is the start of the value in each row, even where the fault lies
// in the offset.
TEST(TomlDatetime, Rejects) {
  const Invalid cases[] = {
      {"local date-time", "a = 1979-05-27T07:32:00", 1, 5},
      {"local date", "a = 1979-05-27", 1, 5},
      {"local time", "a = 07:32:00", 1, 5},
      {"space for T", "a = 1979-05-27 07:32:00Z", 1, 5},
      {"no seconds", "a = 1979-05-27T07:32Z", 1, 5},
      {"dot without digits", "a = 1979-05-27T07:32:00.Z", 1, 5},
      {"offset without colon", "a = 1979-05-27T07:32:00+0700", 1, 5},
      {"month 13", "a = 1979-13-27T07:32:00Z", 1, 5},
      {"month 0", "a = 1979-00-27T07:32:00Z", 1, 5},
      {"day 32", "a = 1979-01-32T07:32:00Z", 1, 5},
      {"day 0", "a = 1979-01-00T07:32:00Z", 1, 5},
      {"April 31", "a = 1979-04-31T07:32:00Z", 1, 5},
      {"February 29 of a common year", "a = 1900-02-29T07:32:00Z", 1, 5},
      {"hour 24", "a = 1979-05-27T24:00:00Z", 1, 5},
      {"minute 60", "a = 1979-05-27T07:60:00Z", 1, 5},
      {"second 61", "a = 1979-05-27T07:32:61Z", 1, 5},
      {"offset hour 24", "a = 1979-05-27T07:32:00+24:00", 1, 5},
      {"offset minute 60", "a = 1979-05-27T07:32:00+05:60", 1, 5},
      {"text after the offset", "a = 1979-05-27T07:32:00Zx", 1, 5},
      {"one-digit month", "a = 1979-5-27T07:32:00Z", 1, 5},
  };
  expect_invalid(cases);
}

// "Data types may not be mixed (though all string types should be considered
// the same type)." "Terminating commas are ok before the closing bracket."
TEST(TomlArray, Accepts) {
  // Only the outer type of the items has to agree. [1, 2] and ["a", "b", "c"] are both arrays and
  // may stand side by side, and an empty array fits next to a full one.
  const Valid cases[] = {
      {"integers", "a = [ 1, 2, 3 ]", "{a=[1,2,3]}"},
      {"every string form", R"(a = [ "all", 'strings', """are the same""", '''type'''])",
       R"({a=["all","strings","are the same","type"]})"},
      {"arrays of different inner types", R"(a = [ [ 1, 2 ], ["a", "b", "c"] ])",
       R"({a=[[1,2],["a","b","c"]]})"},
      {"empty", "a = []\nb = [ ]\n", "{a=[],b=[]}"},
      {"empty and full inner arrays", "a = [ [], [1], [[]] ]", "{a=[[],[1],[[]]]}"},
      {"lines, comments, trailing comma", "a = [\n  1,\n  2, # this is ok\n]\n", "{a=[1,2]}"},
      {"comment before the first item", "a = [ # c\n 1 ]", "{a=[1]}"},
      {"inline tables", "p = [ { x = 1, y = 2 },\n { x = 7, y = 8 } ]",
       "{p=[{x=1,y=2},{x=7,y=8}]}"},
      {"CR LF inside", "a = [\r\n1,\r\n2\r\n]\r\n", "{a=[1,2]}"},
  };
  expect_valid(cases);
}

// A mixed type is reported at the first item that differs from those before it: in a = [ 1, 2.0 ]
// that is 2.0 at column 10. An array cut off by the end of the text is reported one past its last
// character. Line breaks are allowed between items, so in the last row the b of the next line is
// tried as an item and fails there.
TEST(TomlArray, Rejects) {
  const Invalid cases[] = {
      {"integer and float", "a = [ 1, 2.0 ]", 1, 10},
      {"integer and string", "a = [ 1, 'x' ]", 1, 10},
      {"array and integer", "a = [ [1], 1 ]", 1, 12},
      {"inline table and array", "a = [ {}, [] ]", 1, 11},
      {"mixed on a later line", "a = [\n 1,\n true ]", 3, 2},
      {"missing comma", "a = [ 1 2 ]", 1, 9},
      {"leading comma", "a = [ , 1 ]", 1, 7},
      {"double comma", "a = [ 1,, 2 ]", 1, 9},
      {"unterminated", "a = [ 1, 2", 1, 11},
      {"unterminated, next line a key", "a = [ 1,\nb = 2\n", 2, 1},
  };
  expect_invalid(cases);
}

// "Tables ... appear in square brackets on a line by themselves."
// "You cannot define any key or table more than once."
TEST(TomlTable, Accepts) {
  const Valid cases[] = {
      {"the text's example document",
       R"(# This is a TOML document. Boom.

title = "TOML Example"

[owner]
name = "Lance Uppercut"
dob = 1979-05-27T07:32:00-08:00 # First class dates? Why not?

[database]
server = "192.168.1.1"
ports = [ 8001, 8001, 8002 ]
connection_max = 5000
enabled = true

[servers]

  # You can indent as you please. Tabs or spaces. TOML don't care.
  [servers.alpha]
  ip = "10.0.0.1"
  dc = "eqdc10"

  [servers.beta]
  ip = "10.0.0.2"
  dc = "eqdc10"

[clients]
data = [ ["gamma", "delta"], [1, 2] ]

# Line breaks are OK when inside arrays
hosts = [
  "alpha",
  "omega"
]
)",
       R"({title="TOML Example",owner={name="Lance Uppercut",dob=1979-05-27T07:32:00.000000000-08:00},)"
       R"(database={server="192.168.1.1",ports=[8001,8001,8002],connection_max=5000,enabled=true},)"
       R"(servers={alpha={ip="10.0.0.1",dc="eqdc10"},beta={ip="10.0.0.2",dc="eqdc10"}},)"
       R"(clients={data=[["gamma","delta"],[1,2]],hosts=["alpha","omega"]}})"},
      {"bare and quoted keys",
       "[table]\nkey = 1\nbare_key = 2\nbare-key = 3\n1234 = 4\n\"127.0.0.1\" = 5\n"
       "\"character encoding\" = 6\n\"\xCA\x8E\xC7\x9D\xCA\x9E\" = 7\n\"a\\u0062\" = 8\n",
       "{table={key=1,bare_key=2,bare-key=3,1234=4,\"127.0.0.1\"=5,\"character encoding\"=6,"
       "\"\xCA\x8E\xC7\x9D\xCA\x9E\"=7,ab=8}}"},
      // Literal-string keys: the conformance suite of 0.4.0's time takes them.
      {"literal-string keys and table names",
       "'a' = 1\n'b\\c' = 2\n'd\"e' = 3\n['t']\n'x y' = 4\n[\"u\".'v'.w]\n[['arr']]\n",
       "{a=1,\"b\\\\c\"=2,\"d\\\"e\"=3,t={\"x y\"=4},u={v={w={}}},arr=[[{}]]}"},
      {"quoted part with a dot", "[dog.\"tater.man\"]\ntype = \"pug\"",
       R"({dog={"tater.man"={type="pug"}}})"},
      {"blanks around the parts", "[ d.e.f ]\n[ g .  h  . i ]\n[\tj . \"\xCA\x9E\" . l\t]\n",
       "{d={e={f={}}},g={h={i={}}},j={\"\xCA\x9E\"={l={}}}}"},
      {"super-tables made implicitly", "[x.y.z.w]\na = 1\n", "{x={y={z={w={a=1}}}}}"},
      {"super-table defined after its child", "[a.b]\nc = 1\n\n[a]\nd = 2\n", "{a={b={c=1},d=2}}"},
      {"sibling tables under one parent", "[a.b]\n[a.c]\n", "{a={b={},c={}}}"},
      {"empty table", "[empty]\n", "{empty={}}"},
      {"keys with the same name in different tables", "a = 1\n[t]\na = 2\n", "{a=1,t={a=2}}"},
      {"keys differing only in case are distinct", "a = 1\nA = 2\n", "{a=1,A=2}"},
  };
  expect_valid(cases);
}

// An implicit super-table may be defined once later, so the reader has to tell implied tables from
// defined ones: after [a.b] the first [a] is fine and the second is the error. Inline tables are
// complete when closed and no header may reopen or extend them. Conflicts of names are reported at
// the header's first bracket or at the key, faults of spelling at the offending character.
TEST(TomlTable, Rejects) {
  const Invalid cases[] = {
      {"empty name", "[]", 1, 2},
      {"empty last part", "[a.]", 1, 4},
      {"empty middle part", "[a..b]", 1, 4},
      {"empty first part", "[.b]", 1, 2},
      {"dot only", "[.]", 1, 2},
      {"empty quoted part", "[\"\"]", 1, 2},
      {"empty literal-string part", "['']", 1, 2},
      {"literal part naming a bare one again", "[a]\n['a']\n", 2, 1},
      {"table defined twice", "[a]\nb = 1\n\n[a]\nc = 2\n", 4, 1},
      {"sub-table named like a key", "[a]\nb = 1\n\n[a.b]\nc = 2\n", 4, 1},
      {"table named like a root key", "a = 1\n[a]\n", 2, 1},
      {"header through a non-table key", "a = 1\n[a.b]\n", 2, 1},
      {"super-table defined twice after its child", "[a.b]\n[a]\n[a]\n", 3, 1},
      {"inline table reopened", "a = {}\n[a]\n", 2, 1},
      {"inline table extended", "a = { b = 1 }\n[a.c]\n", 2, 1},
      {"key in a table redefining a sub-table", "[a.b]\nc = 1\n[a]\nb = 2\n", 4, 1},
      {"text after the header", "[a] b = 1\n", 1, 5},
      {"unterminated header", "[a\nb = 1\n", 1, 3},
      {"bracket after the header", "[a]]\n", 1, 4},
      {"array bracket with a blank", "[[a] ]\n", 1, 4},
      {"spaced brackets", "[ [a] ]\n", 1, 3},
      {"bare key with an invalid character", "[a$b]\n", 1, 3},
  };
  expect_invalid(cases);
}

// "The key, equals sign, and value must be on the same line" and the key
// rules; dotted keys came after 0.4.0.
TEST(TomlKeyValue, Rejects) {
  const Invalid cases[] = {
      {"dotted key", "a = 1\nx.y = 2\n", 2, 2},
      {"quoted dotted key", "\"x\".y = 2\n", 1, 4},
      {"no key", " = \"no key name\"\n", 1, 2},
      {"empty quoted key", "\"\" = 1\n", 1, 1},
      {"empty literal-string key", "'' = 1\n", 1, 1},
      {"same literal and bare key", "a = 1\n'a' = 2\n", 2, 1},
      {"unterminated literal-string key", "'a = 1\n", 1, 7},
      {"multi-line string key", "\"\"\"a\"\"\" = 1\n", 1, 1},
      {"multi-line literal-string key", "'''a''' = 1\n", 1, 1},
      {"no equals sign", "a 1\n", 1, 3},
      {"colon for equals", "a: 1\n", 1, 2},
      {"no value", "a =\n", 1, 4},
      {"no value at the end", "a = ", 1, 5},
      {"value on the next line", "a =\n1\n", 1, 4},
      {"key on two lines", "a\n= 1\n", 1, 2},
      {"two pairs on one line", "a = 1 b = 2\n", 1, 7},
      {"same key twice", "a = 1\na = 2\n", 2, 1},
      {"same quoted and bare key", "a = 1\n\"a\" = 2\n", 2, 1},
      {"same key through an escape", "ab = 1\n\"a\\u0062\" = 2\n", 2, 1},
      {"invalid character in a bare key", "a$ = 1\n", 1, 2},
      {"unquoted text as value", "a = hello\n", 1, 5},
  };
  expect_invalid(cases);
}

// "Inline tables are intended to appear on a single line. No newlines are
// allowed between the curly braces unless they are valid within a value."
TEST(TomlInlineTable, Accepts) {
  // Line breaks are fine inside a value that allows them itself, here an array and a multi-line
  // string. The break right after the opening quotes is trimmed as usual, so c is just x.
  const Valid cases[] = {
      {"the text's examples",
       "name = { first = \"Tom\", last = \"Preston-Werner\" }\npoint = { x = 1, y = 2 }\n",
       R"({name={first="Tom",last="Preston-Werner"},point={x=1,y=2}})"},
      {"empty", "a = {}\nb = { }\n", "{a={},b={}}"},
      {"nested", "a = { b = { c = [ 1 ] }, d = 'x' }", R"({a={b={c=[1]},d="x"}})"},
      {"line breaks inside a value", "a = { b = [\n1,\n2 ], c = \"\"\"\nx\"\"\" }",
       R"({a={b=[1,2],c="x"}})"},
      {"no blanks", "a={b=1,c=2}", "{a={b=1,c=2}}"},
  };
  expect_valid(cases);
}

// Unlike an array, an inline table takes neither a comma before its closing brace nor a line break
// between its pairs. The break itself is the error: in a = { b = 1 it stands at column 12, right
// behind the value.
TEST(TomlInlineTable, Rejects) {
  const Invalid cases[] = {
      {"line break before a key", "a = {\nb = 1 }\n", 1, 6},
      {"line break before the brace", "a = { b = 1\n}\n", 1, 12},
      {"trailing comma", "a = { b = 1, }\n", 1, 14},
      {"missing comma", "a = { b = 1 c = 2 }\n", 1, 13},
      {"duplicate key", "a = { b = 1, b = 2 }\n", 1, 14},
      {"unterminated", "a = { b = 1", 1, 12},
      {"dotted key inside", "a = { b.c = 1 }\n", 1, 8},
  };
  expect_invalid(cases);
}

// "Each table with the same double bracketed name will be an element in the
// array." "Attempting to define a normal table with the same name as an
// already established array must produce an error at parse time."
TEST(TomlArrayOfTables, Accepts) {
  // Headers below an array of tables belong to its latest element. The second [[fruit]] therefore
  // starts with no variety of its own, and [a.t] may come again after each [[a]] without being a
  // duplicate. The doubled brackets in the tree tell these arrays from a plain array of inline
  // tables, which prints as [{...}].
  const Valid cases[] = {
      {"products",
       "[[products]]\nname = \"Hammer\"\nsku = 738594937\n\n[[products]]\n\n[[products]]\n"
       "name = \"Nail\"\nsku = 284758393\ncolor = \"gray\"\n",
       R"({products=[[{name="Hammer",sku=738594937},{},{name="Nail",sku=284758393,color="gray"}]]})"},
      {"nested fruit",
       R"([[fruit]]
  name = "apple"

  [fruit.physical]
    color = "red"
    shape = "round"

  [[fruit.variety]]
    name = "red delicious"

  [[fruit.variety]]
    name = "granny smith"

[[fruit]]
  name = "banana"

  [[fruit.variety]]
    name = "plantain"
)",
       R"({fruit=[[{name="apple",physical={color="red",shape="round"},)"
       R"(variety=[[{name="red delicious"},{name="granny smith"}]]},)"
       R"({name="banana",variety=[[{name="plantain"}]]}]]})"},
      {"implicit parent defined later", "[[a.b]]\nc = 1\n[a]\nd = 2\n", "{a={b=[[{c=1}]],d=2}}"},
      {"same sub-table in each element", "[[a]]\n[a.t]\nx = 1\n[[a]]\n[a.t]\nx = 2\n",
       "{a=[[{t={x=1}},{t={x=2}}]]}"},
  };
  expect_valid(cases);
}

// An array written as a value is closed, even if it holds only tables: no [[a]] can append to it
// and no [a.c] can reach into it. The first row is indented, so its error column is 3, where the
// header's bracket stands, not 1.
TEST(TomlArrayOfTables, Rejects) {
  const Invalid cases[] = {
      {"table with the name of the array",
       R"([[fruit]]
  name = "apple"

  [[fruit.variety]]
    name = "red delicious"

  # This table conflicts with the previous table
  [fruit.variety]
    name = "granny smith"
)",
       8, 3},
      {"array after a table of that name", "[a]\n[[a]]\n", 2, 1},
      {"array after a static array", "a = [1]\n[[a]]\n", 2, 1},
      {"array after an array of inline tables", "a = [{b = 1}]\n[[a]]\n", 2, 1},
      {"array after a key", "a = 1\n[[a]]\n", 2, 1},
      {"table through a static array", "a = [{b = 1}]\n[a.c]\n", 2, 1},
      {"empty name", "[[]]\n", 1, 3},
      {"duplicate key in one element", "[[a]]\nb = 1\nb = 2\n", 3, 1},
  };
  expect_invalid(cases);
}

// The message names the key read last, so that a user can find the place. Parts of a header count
// as keys, but inside an inline table the outer key is named: t, not inner.
TEST(TomlError, NamesTheLineAndTheLastKey) {
  struct Case {
    const char* name;
    std::string_view text;
    // The quotes belong to the text looked for; a bare t would be found in almost any message.
    const char* must_contain;
  };
  const Case cases[] = {
      {"last key of a pair", "Dbhost = 'h'\nDbport = 3306x\n", "'Dbport'"},
      {"last key of a header", "[servers]\n[servers.alpha\n", "'alpha'"},
      {"key holding an inline table", "t = { inner = 1, x }\n", "'t'"},
      {"before any key",
       "\xEF\xBB\xBF"
       "a = 1",
       "no key read yet"},
      {"line of the error", "a = 1\n\nb = 2\nc = [1, 'x']\n", "line 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = toml::parse(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find(c.must_contain), std::string::npos) << r.error().message();
  }
}

// Messages may reach a log; a value's text (a password) must not be in them.
TEST(TomlError, NeverQuotesAValue) {
  // Each row breaks in a different way after or within the marked word: an open string, a bad
  // escape, stray text behind the value, mixed types, a control character. In the last row the
  // word is a key inside an inline table, and it must stay out of the message as well.
  const std::string_view cases[] = {
      "p = \"SECRETpw",         "p = 'SECRETpw\nx = 1",    "p = SECRETpw",
      "p = \"SECRETpw\\q\"",    "p = \"SECRETpw\" x",      "p = [\"SECRETpw\", 1]",
      "p = \"\"\"SECRETpw\x01", "p = { SECRETpw = 1, x }",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    auto r = toml::parse(text);
    ASSERT_FALSE(r.has_value());
    // Looking for the first six letters also catches a message that quotes only part of the word.
    EXPECT_EQ(r.error().message().find("SECRET"), std::string::npos) << r.error().message();
  }
}

}  // namespace
