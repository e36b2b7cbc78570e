// Texts and errors as one line for operators: control bytes, the server's number.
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
