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

// What a terminal acts on or a journal takes for binary: one '?' for each
// such character, and for each byte that is not part of valid UTF-8.
TEST(OneLine, OnlyValidUtf8WithoutControlsPasses) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  };
  const Case cases[] = {
      {"raw C1 bytes (CSI, NEL)",
       "a\x9b"
       "2Jb\x85"
       "c",
       "a?2Jb?c"},
      {"C1 encoded as UTF-8: U+0080, U+0085, U+009B, U+009F",
       "\xc2\x80|\xc2\x85|\xc2\x9b"
       "2J|\xc2\x9f",
       "?|?|?2J|?"},
      {"U+00A0 and U+00FF, right after C1, pass", "\xc2\xa0\xc3\xbf", "\xc2\xa0\xc3\xbf"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9"
       "c",
       "a?b?c"},
      {"bidirectional embeddings and overrides U+202A to U+202E",
       "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae", "?????"},
      {"bidirectional isolates U+2066 to U+2069",
       "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????"},
      {"their neighbours pass: U+2027, U+202F, U+2065, U+206A",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"latin1 text", "f\xfcr Z\xe4hler", "f?r Z?hler"},
      {"overlong forms of a line feed and of '/'", "\xc0\x8a|\xe0\x80\xaf|\xf0\x80\x80\xaf",
       "??|???|????"},
      {"stray continuation bytes",
       "\x80\xbf"
       "a",
       "??a"},
      {"a character cut short, then ASCII",
       "\xe2\x84"
       "a\xf0\x9f\x98",
       "??a???"},
      {"surrogates and beyond U+10FFFF", "\xed\xa0\x80|\xf4\x90\x80\x80|\xf5\x80", "???|????|??"},
      {"the edges that are valid: U+D7FF, U+E000, U+10FFFF",
       "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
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
    // Counted in bytes, not characters, with the dots included.
    std::size_t room;
    std::string shown;
  };
  const std::string two_byte = "\xc3\xa4";           // ä
  const std::string four_byte = "\xf0\x9f\x98\x80";  // an emoji
  // With 6 bytes of room the dots leave 3 for text. "ab" plus a two-byte character plus "xyz" is 7
  // bytes, and the third byte would split the character, so the cut moves back to "ab..." and one
  // byte stays unused.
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
    // The filler shows up in the comparison if the returned count covers bytes that were not
    // written.
    std::string out(c.room, '#');
    out.resize(mysql::one_line_into(out, c.text));
    EXPECT_EQ(out, c.shown);
  }
  // one_line keeps kLineTextLimit bytes and no more.
  const std::string limit(mysql::kLineTextLimit, 'x');
  EXPECT_EQ(mysql::one_line(limit), limit);
  // One byte too many costs three characters of text, as the dots must fit inside the limit too.
  EXPECT_EQ(mysql::one_line(limit + "y"), limit.substr(0, limit.size() - 3) + "...");
}

TEST(OneLine, OnlyTheServersErrorsCarryTheirNumber) {
  struct Case {
    mysql::ErrorKind kind;
    std::uint16_t code;
    std::string shown;
  };
  // The first two rows share the number 1045 and differ only in kind, so it is the kind that
  // decides about the suffix, not a number other than zero. The line break in the message turns
  // into '?' here as well.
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

// The checker names the server from its greeting; nothing but the
// product and digits reaches the line.
TEST(ServerProduct, FromTheGreetingsVersion) {
  const struct {
    std::string_view version;
    std::string_view product;
  } cases[] = {
      {"5.5.5-10.11.6-MariaDB-0+deb12u1", "MariaDB 10.11.6"},
      {"5.5.5-11.8.9-MariaDB-0+deb13u1 from Debian-log", "MariaDB 11.8.9"},
      {"10.6.18-MariaDB", "MariaDB 10.6.18"},
      {"9.7.4-2", "MySQL 9.7.4"},
      {"8.4.3", "MySQL 8.4.3"},
      // Not MariaDB's prefix without its name.
      {"5.5.5-8.0.1", "MySQL 5.5.5"},
      {"", ""},
      {".1", ""},
      {"\x1b[2J9.7", ""},
      {"9.7\nMySQL 1.0", "MySQL 9.7"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql::server_product(c.version), c.product) << c.version;
}

}  // namespace
