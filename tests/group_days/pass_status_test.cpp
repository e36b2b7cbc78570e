// The account of a pass that `systemctl status` shows.
#include "pass_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace group_days {
namespace {

mysql::Error server(std::uint16_t code, const char* text) {
  return mysql::Error{mysql::ErrorKind::server, code, text, false};
}

PassOutcome counts(std::uint64_t delivered, std::uint64_t accepted, std::uint64_t failed = 0,
                   std::optional<mysql::Error> update_error = std::nullopt,
                   std::optional<mysql::Error> cut_short = std::nullopt) {
  PassOutcome o;
  o.delivered = delivered;
  o.accepted = accepted;
  o.updates_failed = failed;
  o.update_error = std::move(update_error);
  o.cut_short = std::move(cut_short);
  return o;
}

PassOutcome select_failed(mysql::Error e) {
  PassOutcome o;
  o.select_error = std::move(e);
  return o;
}

TEST(PassStatus, SaysWhatThePassDid) {
  std::tm began{};
  began.tm_year = 126;
  began.tm_mon = 11;
  began.tm_mday = 7;
  began.tm_hour = 4;
  began.tm_min = 5;
  began.tm_sec = 3;
  std::tm next = began;
  next.tm_hour = 14;
  next.tm_min = 10;
  next.tm_sec = 5;
  const mysql::Error gone{mysql::ErrorKind::io, 0, "unexpected EOF", true};
  struct Case {
    const char* name;
    PassOutcome outcome;
    std::uint64_t number;
    std::string line;
  };
  const Case cases[] = {
      {"rows copied", counts(1234, 1200), 12,
       "pass 12 at 2026-12-07 04:05:03: 1,234 rows delivered, 1,200 copied, 0 updates failed"},
      {"one of each", counts(1, 1), 1234567,
       "pass 1,234,567 at 2026-12-07 04:05:03: 1 row delivered, 1 copied, 0 updates failed"},
      {"nothing", counts(0, 0), 3,
       "pass 3 at 2026-12-07 04:05:03: 0 rows delivered, 0 copied, 0 updates failed"},
      {"failed updates", counts(9, 5, 2, server(1213, "Deadlock")), 4,
       "pass 4 at 2026-12-07 04:05:03: 9 rows delivered, 3 copied, 2 updates failed (last: "
       "Deadlock [1213])"},
      {"server gone", counts(1000, 991, 1, gone, gone), 5,
       "pass 5 at 2026-12-07 04:05:03: 1,000 rows delivered, 990 copied, 1 update failed; stopped, "
       "to be copied again: unexpected EOF"},
      {"select refused, text kept on one line",
       select_failed(server(1045, "Access denied\nfor 'x'")), 13,
       "pass 13 at 2026-12-07 04:05:03: the select failed: Access denied?for 'x' [1045]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass_status(c.number, began, c.outcome, next), c.line + "; next pass at 14:10:05");
  }
}

}  // namespace
}  // namespace group_days
