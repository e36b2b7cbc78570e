// The "[mysql] " lines: their exact form, the rule their texts pass, and
// that each is one write to fd 2.
#include "client/log.h"

#include <gtest/gtest.h>

#include <ctime>
#include <string>

#include "mysql_client.h"

#include "stderr_capture.h"

namespace {

using namespace std::string_literals;

// Checks how a log line is built and how it reaches stderr. make_tm turns calendar numbers into a
// fixed std::tm, which the table hands straight to format_line, so neither a clock nor a file
// descriptor is involved there. The last two tests go through a Log object, one with a clock of
// its own and one without, and read back what StderrCapture caught.
std::tm make_tm(int year, int mon, int mday, int hour, int min, int sec) {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0: 2026 and 3 are stored as 126 and 2, and year
  // 987 as -913.
  t.tm_year = year - 1900;
  t.tm_mon = mon - 1;
  t.tm_mday = mday;
  t.tm_hour = hour;
  t.tm_min = min;
  t.tm_sec = sec;
  return t;
}

using mysql::detail::Place;

TEST(LogLine, Format) {
  struct Case {
    const char* name;
    std::tm t;
    Place place;
    std::string text;
    std::string expected;
  };
  // The expected line keeps kLineTextLimit - 3 of the 'x' and adds "...", so the text comes out
  // exactly kLineTextLimit long and the second mark is gone.
  const std::string over_limit = std::string(mysql::kLineTextLimit, 'x') + "\n[mysql] forged";
  const Case cases[] = {
      {"fields padded to width", make_tm(2026, 3, 5, 7, 8, 9), Place::query, "unexpected EOF",
       "[mysql] 2026/03/05 07:08:09 query: unexpected EOF\n"},
      {"two-digit fields at their widest", make_tm(1999, 12, 31, 23, 59, 60), Place::dial,
       "net.Error from Dial()': dial tcp 10.0.0.1:3306: connect: Connection timed out",
       "[mysql] 1999/12/31 23:59:60 dial: net.Error from Dial()': dial tcp "
       "10.0.0.1:3306: connect: Connection timed out\n"},
      {"year below 1000 keeps four digits", make_tm(987, 1, 2, 0, 0, 0), Place::exec, "x",
       "[mysql] 0987/01/02 00:00:00 exec: x\n"},
      {"control bytes of the text shown as '?'", make_tm(2026, 3, 5, 7, 8, 9), Place::greeting,
       "unknown auth plugin:a\r\n[mysql] \x1b[2J\0\x7f"s,
       "[mysql] 2026/03/05 07:08:09 greeting: unknown auth plugin:a??[mysql] ?[2J??\n"},
      {"a text over the bound cut, the line still ended", make_tm(2026, 3, 5, 7, 8, 9),
       Place::login, over_limit,
       "[mysql] 2026/03/05 07:08:09 login: " + std::string(mysql::kLineTextLimit - 3, 'x') +
           "...\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mysql::detail::format_line(c.t, c.place, c.text), c.expected);
  }
}

TEST(LogLine, EachPlaceHasItsOwnWord) {
  struct Case {
    Place place;
    const char* mark;
  };
  const Case cases[] = {
      {Place::dial, "dial"},           {Place::greeting, "greeting"}, {Place::login, "login"},
      {Place::set_names, "set_names"}, {Place::query, "query"},       {Place::exec, "exec"},
  };
  for (const auto& c : cases) EXPECT_EQ(mysql::detail::mark_of(c.place), c.mark);
}

TEST(LogLine, WritesOneLineWithTheGivenClock) {
  mysql::detail::Log log([] { return make_tm(2030, 1, 2, 3, 4, 5); });
  // Has to be in place before line() writes, or the text would go to the real stderr and be missed
  // here.
  gdtest::StderrCapture capture;
  log.line(Place::exec, "malformed packet");
  EXPECT_EQ(capture.text(), "[mysql] 2030/01/02 03:04:05 exec: malformed packet\n");
}

TEST(LogLine, WithoutAClockUsesTheLocalTime) {
  mysql::detail::Log log(nullptr);
  std::time_t before = std::time(nullptr);
  gdtest::StderrCapture capture;
  log.line(Place::exec, "x");
  std::string got = capture.text();
  std::time_t after = std::time(nullptr);
  // Compare with localtime_r of the same moment (either side of a second tick).
  bool matched = false;
  // The line was stamped somewhere between before and after, so each second in that span is a
  // candidate: usually one value, or two when the second turned over during the call.
  for (std::time_t t = before; t <= after; ++t) {
    std::tm tm{};
    ASSERT_NE(localtime_r(&t, &tm), nullptr);
    std::string want = mysql::detail::format_line(tm, Place::exec, "x");
    matched = matched || got == want;
  }
  EXPECT_TRUE(matched) << got;
}

}  // namespace
