// Texts and errors as one line for operators: control bytes, the bound, the
// server's number.
#include <gtest/gtest.h>

#include <string>

#include "mysql_client.h"

namespace {

using namespace std::string_literals;

TEST(OneLine, ControlBytesBecomeQuestionMarks) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"line breaks and a tab", "a\nb\r\nc\td", "a?b??c?d"},
      {"escape sequence", "\x1b[2J", "?[2J"},
      {"NUL, 0x1F and DEL; blank and tilde kept", "\0\x1f\x7f ~"s, "??? ~"},
      {"UTF-8 kept byte for byte", "Zähler \xe2\x84\xaa", "Zähler \xe2\x84\xaa"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysql::one_line(c.text), c.shown);
  }
}

TEST(OneLine, LongTextsAreCutBeforeACharacterAndSaySo) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t room;
    std::string shown;
  };
  const std::string two_byte = "\xc3\xa4";           // ä
  const std::string four_byte = "\xf0\x9f\x98\x80";  // an emoji
  const Case cases[] = {
      {"fits exactly", "abcdef", 6, "abcdef"},
      {"one byte over", "abcdefg", 6, "abc..."},
      {"cut inside a two-byte character", "ab" + two_byte + "xyz", 6, "ab..."},
      {"cut inside a four-byte character", "a" + four_byte + "xyz", 7, "a..."},
      {"cut after a whole character", "ab" + two_byte + "wxyz", 7, "ab" + two_byte + "..."},
      {"control bytes before the cut still shown as '?'", "a\nbcdefgh", 6, "a?b..."},
      {"room for the dots only", "abcd", 3, "..."},
      {"less room than the dots", "abcd", 2, ".."},
      {"no room", "abcd", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out(c.room, '#');
    out.resize(mysql::one_line_into(out, c.text));
    EXPECT_EQ(out, c.shown);
  }
  // one_line keeps kLineTextLimit bytes and no more.
  const std::string limit(mysql::kLineTextLimit, 'x');
  EXPECT_EQ(mysql::one_line(limit), limit);
  EXPECT_EQ(mysql::one_line(limit + "y"), limit.substr(0, limit.size() - 3) + "...");
}

TEST(OneLine, OnlyTheServersErrorsCarryTheirNumber) {
  struct Case {
    mysql::ErrorKind kind;
    std::uint16_t code;
    std::string shown;
  };
  const Case cases[] = {
      {mysql::ErrorKind::server, 1045, "Access denied?for 'x' [1045]"},
      {mysql::ErrorKind::io, 1045, "Access denied?for 'x'"},
      {mysql::ErrorKind::auth, 0, "Access denied?for 'x'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(mysql::one_line(mysql::Error{c.kind, c.code, "Access denied\nfor 'x'", false}),
              c.shown);
  }
}

}  // namespace
