// The account of a pass that `systemctl status` shows.
#include "pass_status.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace group_days {
namespace {

// The expected lines put the code in brackets behind the text, so 1213 with "Deadlock" reads
// "Deadlock [1213]"; the end-of-stream error built in the test has code 0 and reads as bare text.
mysql::Error server(std::uint16_t code, const char* text) {
  return mysql::Error{mysql::ErrorKind::server, code, text, false};
}

// The copied figure is accepted less failed: 5 accepted with 2 failed reads "3 copied", and 991
// with 1 failed reads "990 copied". Re-read rows are part of delivered, as in 5,210 rows of which
// 5,000 were re-read.
PassOutcome counts(std::uint64_t delivered, std::uint64_t accepted, std::uint64_t failed = 0,
                   std::optional<mysql::Error> error = std::nullopt, PassStop stop = PassStop::none,
                   std::uint64_t reread = 0) {
  PassOutcome o;
  o.delivered = delivered;
  o.reread = reread;
  o.accepted = accepted;
  o.updates_failed = failed;
  o.stop = stop;
  o.error = std::move(error);
  return o;
}

// With nothing delivered and the select failed, the expected line drops the counts and gives the
// failure alone. The same stop after 40 or 3 delivered rows keeps the counts in front.
PassOutcome select_failed(mysql::Error e) {
  return counts(0, 0, 0, std::move(e), PassStop::select_failed);
}

// The pass selected the previous date too and stopped at its select.
PassOutcome on_two_dates(PassOutcome o) {
  o.two_dates = true;
  // The day before the pass's start on the 7th, so a line that named the pass's own date instead
  // would not match.
  o.stop_date = localdate::Date{2026, 12, 6};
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
      {"every update refused", counts(9, 2, 2, server(1142, "UPDATE denied")), 14,
       "pass 14 at 2026-12-07 04:05:03: 9 rows delivered, 0 copied, 2 updates failed; every "
       "update failed: UPDATE denied [1142]"},
      {"a read-only server",
       counts(34000, 1, 1, server(1290, "running with --read-only"), PassStop::read_only), 15,
       "pass 15 at 2026-12-07 04:05:03: 34,000 rows delivered, 0 copied, 1 update failed; stopped "
       "at a read-only server, to be copied again: running with --read-only [1290]"},
      {"server gone", counts(1000, 991, 1, gone, PassStop::server_gone), 5,
       "pass 5 at 2026-12-07 04:05:03: 1,000 rows delivered, 990 copied, 1 update failed; stopped, "
       "to be copied again: unexpected EOF"},
      {"rows broke off", counts(10, 4, 0, gone, PassStop::rows_broke_off), 6,
       "pass 6 at 2026-12-07 04:05:03: 10 rows delivered, 4 copied, 0 updates failed; stopped, "
       "to be copied again: unexpected EOF"},
      {"rows re-read by the look-back", counts(5210, 12, 0, std::nullopt, PassStop::none, 5000), 7,
       "pass 7 at 2026-12-07 04:05:03: 5,210 rows delivered (5,000 re-read), 12 copied, 0 updates "
       "failed"},
      {"the previous date's select refused after today's rows",
       on_two_dates(counts(40, 30, 0, server(1142, "SELECT denied"), PassStop::select_failed)), 8,
       "pass 8 at 2026-12-07 04:05:03: 40 rows delivered, 30 copied, 0 updates failed; the "
       "select of 2026-12-06 failed: SELECT denied [1142]"},
      {"the previous date's select refused, today's delivered nothing",
       on_two_dates(select_failed(server(1142, "SELECT denied"))), 9,
       "pass 9 at 2026-12-07 04:05:03: the select of 2026-12-06 failed: SELECT denied [1142]"},
      {"the look-back refused after the new rows",
       counts(3, 3, 0, server(1205, "Lock wait"), PassStop::select_failed), 10,
       "pass 10 at 2026-12-07 04:05:03: 3 rows delivered, 3 copied, 0 updates failed; the "
       "select failed: Lock wait [1205]"},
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
