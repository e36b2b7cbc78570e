// The "[mysql] " lines: their exact form and that each is one write to fd 2.
#include "client/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "stderr_capture.h"

namespace {

std::tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

TEST(LogLine, Format) {
  struct Case {
    const char* name;
    std::tm t;
    const char* file;
    unsigned line;
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"fields padded to width", make_tm(2026, 3, 5, 7, 8, 9), "/src/Core/src/mysql/connection.cpp",
       42, "unexpected EOF", "[mysql] 2026/03/05 07:08:09 connection.cpp:42: unexpected EOF\n"},
      {"two-digit fields at their widest", make_tm(1999, 12, 31, 23, 59, 60), "socket.cpp", 1234,
       "net.Error from Dial()': dial tcp 10.0.0.1:3306: connect: Connection timed out",
       "[mysql] 1999/12/31 23:59:60 socket.cpp:1234: net.Error from Dial()': dial tcp "
       "10.0.0.1:3306: connect: Connection timed out\n"},
      {"year below 1000 keeps four digits", make_tm(987, 1, 2, 0, 0, 0), "a/b/c.cpp", 7, "x",
       "[mysql] 0987/01/02 00:00:00 c.cpp:7: x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysql::detail::format_line(c.t, c.file, c.line, c.text), c.expected);
  }
}

TEST(LogLine, WritesOneLineWithTheCallersPlaceAndTheGivenClock) {
  mysql::detail::Log log([] { return make_tm(2030, 1, 2, 3, 4, 5); });
  gdtest::StderrCapture capture;
  unsigned line = __LINE__ + 1;
  log.line("malformed packet");
  std::string got = capture.text();
  EXPECT_EQ(got, "[mysql] 2030/01/02 03:04:05 log_test.cpp:" + std::to_string(line) +
                     ": malformed packet\n");
}

TEST(LogLine, WithoutAClockUsesTheLocalTime) {
  mysql::detail::Log log(nullptr);
  std::time_t before = std::time(nullptr);
  gdtest::StderrCapture capture;
  log.line("x");
  std::string got = capture.text();
  std::time_t after = std::time(nullptr);
  // Compare with localtime_r of the same moment (either side of a second tick).
  bool matched = false;
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    ASSERT_NE(localtime_r(&t, &tm), nullptr);
    std::string want = mysql::detail::format_line(tm, "log_test.cpp", 0, "x");
    // Same up to the place mark.
    matched = matched || got.substr(0, 28) == want.substr(0, 28);
  }
  EXPECT_TRUE(matched) << got;
}

}  // namespace
