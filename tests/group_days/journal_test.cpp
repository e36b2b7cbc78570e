// When failed passes reach the journal, and the entries' bytes.
#include "journal.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "journal_fields.h"

namespace group_days {
namespace {

using namespace std::chrono_literals;
using Fields = std::map<std::string, std::string>;

// One row of a FailureWatch table: `failed` and `at` go into after_pass, `alarm` and `count` are
// what it must return. A notice carries the length of the run it ends, so a success after nine
// failures expects 9, while a success that follows a success expects 0.
struct Step {
  bool failed;
  std::chrono::seconds at;  // on the watch's clock
  Alarm alarm;
  std::uint64_t count;
};
constexpr bool F = true;
constexpr bool S = false;

// The watch is driven pass by pass with hand-set times, so hours of failures run at once and the
// limits can be hit to the second.
TEST(FailureWatch, WarnsThenErrsHourlyAndNoticesTheEnd) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  // In the first case the err at 600 s starts the hour: 3599 s later is still quiet, 3600 s later
  // errs again. That second err at 4200 s restarts the hour, so 600 + 7199 s is only 3599 s past
  // it and stays quiet, and 600 + 7300 s, 3700 s past it, errs.
  const Case cases[] = {
      {"a run from the first pass, the hour counted from the last err",
       {{F, 0s, Alarm::warning, 1},
        {F, 300s, Alarm::none, 2},
        {F, 600s, Alarm::err, 3},
        {F, 900s, Alarm::none, 4},
        {F, 600s + 3599s, Alarm::none, 5},
        {F, 600s + 3600s, Alarm::err, 6},
        {F, 600s + 3900s, Alarm::none, 7},
        {F, 600s + 7199s, Alarm::none, 8},
        {F, 600s + 7300s, Alarm::err, 9},
        {S, 600s + 7600s, Alarm::notice, 9},
        {S, 600s + 7900s, Alarm::none, 0}}},
      {"short runs after passes that succeeded",
       {{S, 0s, Alarm::none, 0},
        {F, 300s, Alarm::warning, 1},
        {S, 600s, Alarm::notice, 1},
        {F, 900s, Alarm::warning, 1},
        {F, 1200s, Alarm::none, 2},
        {S, 1500s, Alarm::notice, 2},
        {S, 1800s, Alarm::none, 0}}},
      {"a new run errs at its third pass, whenever the last run's err was",
       {{F, 0s, Alarm::warning, 1},
        {F, 1s, Alarm::none, 2},
        {F, 2s, Alarm::err, 3},
        {S, 3s, Alarm::notice, 3},
        {F, 4s, Alarm::warning, 1},
        {F, 5s, Alarm::none, 2},
        {F, 6s, Alarm::err, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The watch carries the run from one pass to the next, so each case needs a fresh one and its
    // steps must go in order.
    FailureWatch watch;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& s = c.steps[i];
      SCOPED_TRACE("pass " + std::to_string(i + 1));
      int reads = 0;
      // The clock is handed over as a callback, which lets the test count how often a pass reads
      // it as well as set the time.
      const auto d = watch.after_pass(s.failed, [&] {
        ++reads;
        return std::chrono::steady_clock::time_point(s.at);
      });
      EXPECT_EQ(d.alarm, s.alarm);
      EXPECT_EQ(d.failed, s.count);
      // The clock is the only call a pass could add; the first two failed
      // passes of a run and those that succeed never read it.
      if (!s.failed || s.count < kFailuresForErr) {
        EXPECT_EQ(reads, 0);
      }
    }
  }
}

PassOutcome updates(std::uint64_t accepted, std::uint64_t failed, PassStop stop = PassStop::none) {
  PassOutcome o;
  o.delivered = accepted + 10;
  o.accepted = accepted;
  o.updates_failed = failed;
  o.stop = stop;
  return o;
}

TEST(PassFailed, StoppedShortOrEveryUpdateFailed) {
  struct Case {
    const char* name;
    PassOutcome outcome;
    bool failed;
  };
  const Case cases[] = {
      {"nothing to copy", updates(0, 0), false},
      {"every update taken", updates(5, 0), false},
      {"all but one refused", updates(5, 4), false},
      {"every update refused", updates(5, 5), true},
      // Once the others are copied, a row refused pass after pass is all a
      // pass sends.
      {"the one update refused", updates(1, 1), true},
      {"stopped at a read-only server", updates(1, 1, PassStop::read_only), true},
      {"read-only after updates taken", updates(7, 1, PassStop::read_only), true},
      {"the server gone", updates(3, 1, PassStop::server_gone), true},
      {"the select refused", updates(0, 0, PassStop::select_failed), true},
      {"rows broken off", updates(2, 0, PassStop::rows_broke_off), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pass_failed(c.outcome), c.failed);
  }
}

TEST(JournalDatagram, FieldsAsLinesAndALineFeedsValueWithItsLength) {
  struct Case {
    const char* name;
    std::vector<JournalField> fields;
    std::string bytes;
  };
  // A value with a line feed is sent as the name, a line feed, the value's length in eight bytes,
  // lowest first, then the value and a line feed: "x\ny" is three bytes, hence \x03 and seven
  // zeros. The explicit 8 keeps those zeros, at which a plain literal would end.
  const Case cases[] = {
      {"lines",
       {{"PRIORITY", "4"}, {"MESSAGE", "pass 1 failed"}},
       "PRIORITY=4\nMESSAGE=pass 1 failed\n"},
      {"an empty value", {{"A", ""}}, "A=\n"},
      {"a value with '=' in it", {{"A", "x=y"}}, "A=x=y\n"},
      {"a line feed in a value",
       {{"A", "1"}, {"B", "x\ny"}, {"C", "2"}},
       "A=1\nB\n" + std::string("\x03\0\0\0\0\0\0\0", 8) + "x\ny\nC=2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string d = journal_datagram(c.fields);
    EXPECT_EQ(d, c.bytes);
    Fields fields;
    // emplace keeps the first of two equal names, so a case must not repeat a field name.
    for (const JournalField& f : c.fields) fields.emplace(f.name, f.value);
    EXPECT_EQ(gdtest::journal_fields(d), fields);
  }
}

mysql::Error error_of(mysql::ErrorKind kind, std::uint16_t code, const char* text) {
  return mysql::Error{kind, code, text};
}

// Builds the outcome of a pass that ended early; whatever is not set here keeps its default.
PassOutcome stopped(PassStop stop, mysql::Error e) {
  PassOutcome o;
  o.stop = stop;
  o.error = std::move(e);
  return o;
}

TEST(AlarmEntry, CarriesThePriorityTheStatusLineTheCountAndTheServersNumber) {
  const std::string status =
      "pass 7 at 2026-01-01 01:30:00: the select failed: Access denied for user 'g'@'h' (using "
      "password: YES) [1045]; next pass at 01:35:00";
  PassOutcome updates_failed;  // a whole pass whose last update the server refused
  updates_failed.error = error_of(mysql::ErrorKind::server, 1205, "Lock wait timeout exceeded");
  PassOutcome every_update_refused = updates(4, 4);
  every_update_refused.error = error_of(mysql::ErrorKind::server, 1142, "UPDATE command denied");
  struct Case {
    const char* name;
    FailureWatch::Decision decision;
    PassOutcome outcome;
    std::string status;
    Fields fields;
  };
  const Case cases[] = {
      {"warning, a server's error",
       {Alarm::warning, 1},
       stopped(PassStop::select_failed, error_of(mysql::ErrorKind::server, 1045, "Access denied")),
       status,
       {{"PRIORITY", "4"},
        {"SYSLOG_IDENTIFIER", "group_days"},
        {"MESSAGE", status},
        {"GROUP_DAYS_FAILED_PASSES", "1"},
        {"GROUP_DAYS_SERVER_ERROR", "1045"}}},
      {"err, the client's error: no number",
       {Alarm::err, 3},
       stopped(PassStop::server_gone, error_of(mysql::ErrorKind::io, 0, "unexpected EOF")),
       "pass 3 at x: stopped",
       {{"PRIORITY", "3"},
        {"SYSLOG_IDENTIFIER", "group_days"},
        {"MESSAGE", "3 passes failed in a row, the last: pass 3 at x: stopped"},
        {"GROUP_DAYS_FAILED_PASSES", "3"}}},
      {"notice: the count, and no number of a refused update",
       {Alarm::notice, 1234},
       updates_failed,
       "pass 1,235 at x: 1 row delivered",
       {{"PRIORITY", "5"},
        {"SYSLOG_IDENTIFIER", "group_days"},
        {"MESSAGE", "passes succeed again after 1,234 failed: pass 1,235 at x: 1 row delivered"},
        {"GROUP_DAYS_FAILED_PASSES", "1234"}}},
      {"err, every update refused: the last one's number",
       {Alarm::err, 3},
       every_update_refused,
       "pass 3 at x: every update failed",
       {{"PRIORITY", "3"},
        {"SYSLOG_IDENTIFIER", "group_days"},
        {"MESSAGE", "3 passes failed in a row, the last: pass 3 at x: every update failed"},
        {"GROUP_DAYS_FAILED_PASSES", "3"},
        {"GROUP_DAYS_SERVER_ERROR", "1142"}}},
      {"by the one-line rule",
       {Alarm::warning, 1},
       stopped(PassStop::rows_broke_off, error_of(mysql::ErrorKind::io, 0, "x")),
       "a\nb\x9b"
       "c\xc2\x85"
       "d",
       {{"PRIORITY", "4"},
        {"SYSLOG_IDENTIFIER", "group_days"},
        {"MESSAGE", "a?b?c?d"},
        {"GROUP_DAYS_FAILED_PASSES", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entry = alarm_entry(c.decision, c.outcome, c.status);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(gdtest::journal_fields(entry.value_or("")), c.fields);
  }
  EXPECT_FALSE(alarm_entry({Alarm::none, 2}, stopped(PassStop::select_failed, {}), status));

  const std::string long_status(3 * kJournalMessageLimit, 'x');
  Fields cut =
      gdtest::journal_fields(alarm_entry({Alarm::warning, 1}, {}, long_status).value_or(""))
          .value_or(Fields{});
  EXPECT_EQ(cut["MESSAGE"], long_status.substr(0, kJournalMessageLimit - 3) + "...");
}

TEST(Journal, ActiveOnlyWhenJournalStreamNamesStandardError) {
  struct stat st{};
  // JOURNAL_STREAM holds the device and inode number of a stream as "dev:ino", so the matching
  // value is built from whatever descriptor 2 is in this run.
  ASSERT_EQ(fstat(2, &st), 0);
  const std::string dev = std::to_string(st.st_dev);
  const std::string ino = std::to_string(st.st_ino);
  struct Case {
    std::string value;
    bool active;
  };
  // Both numbers must match and nothing may follow them; a neighbouring device or inode, a missing
  // half or a trailing character leaves the journal off.
  const Case cases[] = {
      {dev + ":" + ino, true},
      {dev + ":" + std::to_string(st.st_ino + 1), false},
      {std::to_string(st.st_dev + 1) + ":" + ino, false},
      {dev + ":" + ino + "x", false},
      {dev + ":" + ino + ":1", false},
      {ino, false},
      {":" + ino, false},
      {dev + ":", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("JOURNAL_STREAM=" + c.value);
    // The final 1 overwrites the value left by the case before; without it every case would see
    // the first one's.
    ASSERT_EQ(setenv("JOURNAL_STREAM", c.value.c_str(), 1), 0);
    EXPECT_EQ(Journal::from_environment().active(), c.active);
  }
  // An unset variable is a different input from the empty string in the table, so it is checked
  // apart.
  ASSERT_EQ(unsetenv("JOURNAL_STREAM"), 0);
  EXPECT_FALSE(Journal::from_environment().active());
}

}  // namespace
}  // namespace group_days
