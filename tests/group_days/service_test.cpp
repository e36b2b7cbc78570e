// The real group_days binary against MariaDB: what it selects and writes,
// its marks, and how signals and start-up failures end it.
//
// The service's select is refused under sql_mode ONLY_FULL_GROUP_BY; the
// fixture keeps MariaDB's default mode, which allows it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "day_pass.h"
#include "day_text.h"
#include "db.h"
#include "local_date.h"
#include "meter_db.h"
#include "notify_listener.h"
#include "service.h"
#include "stderr_capture.h"
#include "waits.h"
#include "wire_recorder.h"

namespace group_days {
namespace {

using namespace std::chrono_literals;
using gdtest::admin_sql;
using gdtest::count_of;
using gdtest::MeterRow;
using gdtest::select_text;

// The refused-login pattern further down spells this name out, so the two must change together.
const char* const kUser = "gd_e2e_user";
const char* const kPassword = "e2e-pw";

// For tests that log in with the right password or reach no login; the refused-login case calls
// the gdtest function itself to put in another one.
std::string settings_file(const std::string& port, const std::string& database) {
  return gdtest::settings_file(port, kUser, kPassword, database);
}

// The date now in a zone a fixed number of hours from UTC.
localdate::Date date_at_offset(int hours) {
  // Shifting the clock by the offset and reading the result as UTC gives that zone's local date:
  // at 20:00 UTC an offset of 14 lands on 10:00 the next day.
  const std::time_t t = std::time(nullptr) + static_cast<std::time_t>(hours) * 3600;
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  return localdate::Date{tm.tm_year + 1900LL, tm.tm_mon + 1LL,
                         static_cast<std::int64_t>(tm.tm_mday)};
}

// Serves both to query the table and to spell the update expected from the service, so the spacing
// and the unpadded numbers must match the service's text exactly: month=3, not month=03. Callers
// add their own " and " around it.
std::string date_where(const localdate::Date& d) {
  return "year=" + std::to_string(d.year) + " and month=" + std::to_string(d.month) +
         " and day=" + std::to_string(d.day);
}

// A zone where it is about noon now, so that a pass selects today alone: in
// a date's first hour it would select the date before too.
struct NoonZone {
  std::string tz;  // "TZ=..."
  localdate::Date today;
  localdate::Date yesterday;
};
// Takes the offset that brings the current UTC hour to 12 and names a fixed-offset zone for it.
// Noon is far from midnight on both sides, so the dates computed here still hold while a test
// runs.
NoonZone noon_zone() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  // Hour 0 gives 12 and hour 23 gives -11.
  const int offset = 12 - tm.tm_hour;  // -11 to 12, all Etc zones
  // The sign in Etc names is reversed: Etc/GMT-3 is three hours ahead of UTC. At 09:xx UTC the
  // offset is 3, the zone is Etc/GMT-3 and its local time 12:xx.
  const std::string tz = offset == 0  ? "TZ=UTC"
                         : offset > 0 ? "TZ=Etc/GMT-" + std::to_string(offset)
                                      : "TZ=Etc/GMT+" + std::to_string(-offset);
  // Going 24 hours further back in a zone without clock changes lands on the previous date at the
  // same hour.
  return {tz, date_at_offset(offset), date_at_offset(offset - 24)};
}

// Takes the parameter before the value, while MeterRow holds the value first. They are strings
// alike, so the compiler would not notice a swap. Hour "0" makes a day row, other hours an hourly
// value.
MeterRow at(const localdate::Date& d, const std::string& id, const std::string& meter,
            const std::string& param, const std::string& value, const std::string& hour,
            const std::string& loginfo = "3") {
  return MeterRow{id,
                  meter,
                  value,
                  param,
                  std::to_string(d.year),
                  std::to_string(d.month),
                  std::to_string(d.day),
                  hour,
                  loginfo};
}

// No settings at all is a case of its own, used by the last test, and differs from settings that
// lead to no server.
gdtest::ServiceOptions options(std::optional<std::string> settings, std::vector<std::string> env,
                               std::vector<int> ignored = {}, bool stderr_gone = false) {
  gdtest::ServiceOptions o;
  o.settings = std::move(settings);
  o.env = std::move(env);
  o.ignored_signals = std::move(ignored);
  o.stderr_reader_gone = stderr_gone;
  return o;
}

// A mark is a single dot, so the length of standard error is the number of marks, and any message
// among them fails the comparison.
bool only_marks(const std::string& err, std::size_t n) { return err == std::string(n, '.'); }

// The rows are chosen so that each wrong choice leaves a trace. Values 99 and 98 come from another
// source and another date and must appear nowhere. The day row holding 77 must become 0, which
// shows that a zero is copied like other values. Meter 1, parameter 1 has two day rows and two
// hourly values, so both day rows must end with the later one.
TEST(Service, CopiesTodaysHourlyValuesIntoTheDayRows) {
  const std::string db = "gd_e2e_day";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  const NoonZone zone = noon_zone();
  const localdate::Date today = zone.today;
  const localdate::Date yesterday = zone.yesterday;
  gdtest::insert_rows(db, {
                              at(today, "1", "1", "1", "11", "1"),
                              at(today, "2", "1", "1", "12", "2"),
                              at(today, "3", "1", "2", "-5", "1"),
                              at(today, "4", "2", "1", "0", "1"),
                              at(today, "5", "2", "1", "99", "3", "2"),  // other source
                              at(yesterday, "6", "2", "2", "98", "1"),   // other date
                              at(today, "7", "1", "1", "0", "0"),        // day rows
                              at(today, "8", "1", "1", "0", "0", "9"),   //   (two sources)
                              at(today, "9", "1", "2", "0", "0"),
                              at(today, "10", "2", "1", "77", "0"),
                              at(yesterday, "11", "1", "1", "0", "0"),
                              at(today, "12", "2", "2", "0", "0"),
                          });
  // The expected select text is used three times: to learn how many rows it delivers, to find it
  // in the server's log, and to compare it with what went over the wire.
  const std::string select = select_text(today, 0);
  const std::size_t marks = gdtest::delivered_rows(db, select);
  // Taken after delivered_rows, so that a select logged on the test's own behalf is in the
  // baseline. The newline in the search text keeps a longer statement with the same beginning from
  // counting.
  const std::size_t selects_before =
      count_of(gdtest::general_log_on(db), "Query\t" + select + "\n");
  // Compared again after the pass, to show that it neither added nor removed rows.
  const std::string count_before = admin_sql("SELECT COUNT(*) FROM " + db + ".meterdatahour");

  // The service connects to the recorder's port instead of the server's, which lets the test see
  // its statements byte for byte.
  gdtest::WireRecorder wire(gdtest::test_db().port);
  auto s = gdtest::Service::start(options(settings_file(wire.port(), db), {zone.tz}));
  ASSERT_TRUE(s.has_value()) << s.error();
  // Waits for at least the expected marks, not exactly that many, so that a surplus is reported by
  // the comparison below and not as a timeout.
  ASSERT_TRUE(s->wait_for(
      [&](const std::string&, const std::string& err) { return err.size() >= marks; }, 60s))
      << s->err();
  // The last mark is that of the final summary row, which sends nothing:
  // every update of the pass has completed by now. Asleep after the pass,
  // it has written all it will.
  ASSERT_TRUE(gdtest::wait_asleep(*s)) << s->err();
  EXPECT_TRUE(only_marks(s->err(), marks)) << s->err();

  const std::string today_where = date_where(today);
  // The values 11 and 12 were both sent for this pair; the second update overwrites the first in
  // both day rows.
  EXPECT_EQ(gdtest::day_values(db, "1", "1", today_where), "12\n12\n");
  EXPECT_EQ(gdtest::day_values(db, "1", "2", today_where), "-5\n");
  EXPECT_EQ(gdtest::day_values(db, "2", "1", today_where), "0\n");
  EXPECT_EQ(gdtest::day_values(db, "2", "2", today_where), "0\n");
  // Yesterday's day row keeps its 0, though the same meter and parameter got values today.
  EXPECT_EQ(gdtest::day_values(db, "1", "1", date_where(yesterday)), "0\n");
  EXPECT_EQ(admin_sql("SELECT COUNT(*) FROM " + db + ".meterdatahour"), count_before);

  const std::string log = gdtest::general_log_on(db);
  // One more than before: at noon the pass selects a single date, and it runs the select once.
  EXPECT_EQ(count_of(log, "Query\t" + select + "\n"), selects_before + 1);
  // The server drops the update's final blank from its log; the wire shows
  // it. One update per accepted row, in the server's order.
  EXPECT_EQ(count_of(log,
                     "Query\tupdate meterdatahour set value = -5 where meter_id = 1 and "
                     "parameter_id = 2 and " +
                         date_where(today) + " and hour=0\n"),
            1U);
  // Ends in a blank, unlike the log search above, because the wire carries the statement as the
  // service sent it.
  const auto update = [&](const char* value, const char* meter, const char* param) {
    return std::string("update meterdatahour set value = ") + value + " where meter_id = " + meter +
           " and parameter_id = " + param + " and " + date_where(today) + " and hour=0 ";
  };
  std::vector<std::string> sent;
  // Connection set-up is left out, so that what remains is the pass's select followed by its
  // updates.
  for (const std::string& q : wire.queries()) {
    if (q != "SET NAMES utf8") sent.push_back(q);
  }
  // Four updates for twelve rows: day rows, the other source and the other date send nothing. The
  // two for meter 1, parameter 1 must keep this order, or the day rows would end with 11.
  const std::vector<std::string> expected{select, update("11", "1", "1"), update("12", "1", "1"),
                                          update("-5", "1", "2"), update("0", "2", "1")};
  EXPECT_EQ(sent, expected);

  s->signal(SIGTERM);
  const gdtest::ServiceResult r = s->finish(10s);
  // Death by the signal itself is expected, not a handler that exits; a service manager can tell
  // the two apart.
  EXPECT_FALSE(r.exited);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(only_marks(r.err, marks)) << r.err;
}

struct ZoneCase {
  const char* tz;
  int offset_hours;  // these zones keep no daylight saving time
};

const ZoneCase kZones[] = {
    {"Pacific/Kiritimati", 14},
    {"Etc/GMT+12", -12},
};

// Runs the service once per zone over the same table, where each zone's date has its own meter,
// and checks that a run fills the day row of its own date and leaves the other alone.
TEST(Service, TheDateFollowsTz) {
  // The two zones are 26 hours apart, so their dates always differ.
  const std::string db = "gd_e2e_tz";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  std::vector<MeterRow> rows;
  int id = 1;
  for (const ZoneCase& z : kZones) {
    const localdate::Date d = date_at_offset(z.offset_hours);
    // Offsets 14 and -12 become meters 114 and 88, positive and distinct. The number is also the
    // hourly value, so a day row shows which meter it was filled from.
    const std::string meter = std::to_string(z.offset_hours + 100);
    rows.push_back(at(d, std::to_string(id++), meter, "1", meter, "1"));
    rows.push_back(at(d, std::to_string(id++), meter, "1", "0", "0"));
  }
  gdtest::insert_rows(db, rows);

  for (const ZoneCase& z : kZones) {
    SCOPED_TRACE(z.tz);
    // Clears the day rows, or the value copied in the first zone's run would still stand in the
    // second and look like a copy to the wrong date. The hourly values stay.
    admin_sql("UPDATE " + db + ".meterdatahour SET value = 0 WHERE hour = 0");
    const localdate::Date d = date_at_offset(z.offset_hours);
    const std::size_t marks = gdtest::delivered_rows(db, select_text(d, 0));
    auto s = gdtest::Service::start(
        options(settings_file(gdtest::test_db().port, db), {std::string("TZ=") + z.tz}));
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(s->wait_for(
        [&](const std::string&, const std::string& err) { return err.size() >= marks; }, 60s))
        << s->err();
    // Looks at both meters: the running zone's must hold its value and the other's 0, so a service
    // that ignored TZ would fail in at least one of the runs.
    for (const ZoneCase& other : kZones) {
      const std::string meter = std::to_string(other.offset_hours + 100);
      const std::string expected = other.offset_hours == z.offset_hours ? meter : "0";
      EXPECT_EQ(gdtest::day_values(db, meter, "1", date_where(date_at_offset(other.offset_hours))),
                expected + "\n")
          << "meter " << meter;
    }
    s->signal(SIGTERM);
    EXPECT_EQ(s->finish(10s).signal, SIGTERM);
  }
}

// The reader of standard error is gone from the start, so writing a mark fails, and an unhandled
// SIGPIPE would kill the service. The value 42 in the day row shows that the pass went on.
TEST(Service, MarksToADeadStderrAreLostAndTheServiceGoesOn) {
  const std::string db = "gd_e2e_deaderr";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  const localdate::Date today = date_at_offset(0);
  gdtest::insert_rows(db,
                      {at(today, "1", "1", "1", "42", "1"), at(today, "2", "1", "1", "0", "0")});

  auto s = gdtest::Service::start(
      options(settings_file(gdtest::test_db().port, db), {"TZ=UTC"}, {}, true));
  ASSERT_TRUE(s.has_value()) << s.error();
  // With no marks to count, the table itself is polled for the result, for 60 seconds at most.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (gdtest::day_values(db, "1", "1", date_where(today)) != "42\n" &&
         std::chrono::steady_clock::now() < deadline) {
    // Serves as the pause between two queries and leaves the loop early if the service has ended,
    // so a crash does not cost the full minute.
    if (!s->running_after(100ms)) break;
  }
  EXPECT_EQ(gdtest::day_values(db, "1", "1", date_where(today)), "42\n");
  // The summary rows' marks come after the update; the pass ends with them.
  EXPECT_TRUE(gdtest::wait_asleep(*s));
  s->signal(SIGTERM);
  const gdtest::ServiceResult r = s->finish(10s);
  EXPECT_EQ(r.signal, SIGTERM) << "a lost mark must not end the service";
}

// How a run ends after the signal: killed by it, exiting by itself with a status, or still
// running.
enum class End { by_signal, exit_status, ignored };

struct SignalCase {
  const char* name;
  // Signals set to be ignored before the program starts; that setting survives exec, which is how
  // nohup protects a program from SIGHUP.
  std::vector<int> ignored_at_start;
  int sig;
  End end;
  // Not looked at for ignored signals, where the table holds 0 and the test expects the SIGTERM
  // that follows.
  int expected;  // the terminating signal or exit status
};

// An inherited "ignore" is kept for SIGINT and SIGHUP but not for SIGTERM and SIGQUIT, which must
// still end the service. SIGUSR1 and SIGUSR2 would kill a process by default, so the service has
// to set them aside itself.
const SignalCase kSignalCases[] = {
    {"SIGTERM", {}, SIGTERM, End::by_signal, SIGTERM},
    {"SIGTERM started ignored", {SIGTERM}, SIGTERM, End::by_signal, SIGTERM},
    {"SIGINT", {}, SIGINT, End::by_signal, SIGINT},
    {"SIGINT started ignored", {SIGINT}, SIGINT, End::ignored, 0},
    {"SIGHUP", {}, SIGHUP, End::by_signal, SIGHUP},
    {"SIGHUP started ignored", {SIGHUP}, SIGHUP, End::ignored, 0},
    {"SIGUSR1", {}, SIGUSR1, End::ignored, 0},
    {"SIGUSR2", {}, SIGUSR2, End::ignored, 0},
    {"SIGQUIT", {}, SIGQUIT, End::exit_status, 2},
    {"SIGQUIT started ignored", {SIGQUIT}, SIGQUIT, End::exit_status, 2},
};

// Starts a fresh service for each case, waits until it sleeps after its failed first pass, sends
// the signal and checks the ending and what was written.
TEST(Service, SignalsDuringTheSleep) {
  // No server listens: the first pass fails at once and the service sleeps,
  // which also shows that a server that is down does not end it.
  const std::string settings = settings_file(gdtest::closed_port(), "gd_e2e_none");
  for (const SignalCase& c : kSignalCases) {
    SCOPED_TRACE(c.name);
    auto s = gdtest::Service::start(options(settings, {}, c.ignored_at_start));
    ASSERT_TRUE(s.has_value()) << s.error();
    // Signalling before the sleep would hit start-up or the pass, and the dump would then give
    // another state and count.
    ASSERT_TRUE(gdtest::wait_asleep(*s)) << s->err();
    s->signal(c.sig);
    if (c.end == End::ignored) {
      // Staying alive for 300 ms is the first half of the proof. SIGTERM then ends the run, and
      // the signal reported at the end tells whether the earlier one was merely slow to act.
      EXPECT_TRUE(s->running_after(300ms)) << "an ignored signal must not end the service";
      s->signal(SIGTERM);
    }
    const gdtest::ServiceResult r = s->finish(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    switch (c.end) {
      case End::by_signal:
        EXPECT_EQ(r.signal, c.expected);
        // Empty also because a pass that reached no server delivered no row and so wrote no mark.
        EXPECT_EQ(r.err, "");
        break;
      case End::ignored:
        EXPECT_EQ(r.signal, SIGTERM) << "the first signal ended it";
        EXPECT_EQ(r.err, "");
        break;
      case End::exit_status:
        EXPECT_TRUE(r.exited);
        EXPECT_EQ(r.status, c.expected);
        EXPECT_NE(r.err.find("group_days: SIGQUIT"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("state: asleep between passes"), std::string::npos) << r.err;
        // The failed pass counts as completed: the number says how many passes ended, not how many
        // succeeded.
        EXPECT_NE(r.err.find("passes completed: 1\n"), std::string::npos) << r.err;
        break;
    }
  }
}

struct InPassCase {
  int sig;
  End end;
  int expected;
};

// The signals that end the service, this time caught in the middle of its work; the endings must
// be the same as during the sleep.
const InPassCase kInPassCases[] = {
    {SIGTERM, End::by_signal, SIGTERM},
    {SIGINT, End::by_signal, SIGINT},
    {SIGQUIT, End::exit_status, 2},
};

// Blocked reading one of its sockets: in a pass, waiting for the server.
bool reading_a_socket(pid_t pid) {
  // With an error code, a process that is already gone gives an empty listing and the answer
  // false, instead of an exception on opening the directory.
  std::error_code ec;
  for (const auto& e :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link_ec;
    const std::string target = std::filesystem::read_symlink(e.path(), link_ec).string();
    // Entries in /proc/PID/fd are links, and a socket's reads "socket:[inode]". A descriptor
    // closed since the listing gives a link error and is passed over.
    if (link_ec || !target.starts_with("socket:")) continue;
    // The entry's file name is the descriptor number.
    if (gdtest::reading(pid, std::atoi(e.path().filename().c_str()))) return true;
  }
  return false;
}

TEST(Service, SignalsDuringAPass) {
  // A relay that passes nothing back keeps the first pass waiting for the
  // server's greeting.
  gdtest::WireRecorder wire(gdtest::test_db().port);
  // Set before the first service starts, so that no greeting can slip through and let a pass move
  // on.
  wire.hold_server_replies(true);
  for (const InPassCase& c : kInPassCases) {
    SCOPED_TRACE(strsignal(c.sig));
    auto s = gdtest::Service::start(options(settings_file(wire.port(), "gd_e2e_none"), {}));
    ASSERT_TRUE(s.has_value()) << s.error();
    // Being blocked on the socket proves that the pass has begun; a signal sent right after the
    // start could arrive before that.
    ASSERT_TRUE(gdtest::eventually([&] { return reading_a_socket(s->pid()); })) << s->err();
    s->signal(c.sig);
    const gdtest::ServiceResult r = s->finish(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.out, "");
    if (c.end == End::by_signal) {
      EXPECT_EQ(r.signal, c.expected);
      EXPECT_EQ(r.err, "");
      continue;
    }
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, c.expected);
    EXPECT_NE(r.err.find("state: in a pass"), std::string::npos) << r.err;
    // The first pass was still waiting, so the count is 0 here, against 1 in the dump taken during
    // the sleep.
    EXPECT_NE(r.err.find("passes completed: 0\n"), std::string::npos) << r.err;
  }
}

// The dump has nowhere to go, yet the status must stay 2. A death by SIGPIPE while writing it
// would show as a signal, which the message prints.
TEST(Service, SigquitDumpWithAClosedStderrStillExitsWithTwo) {
  auto s = gdtest::Service::start(
      options(settings_file(gdtest::closed_port(), "gd_e2e_none"), {}, {}, true));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(gdtest::wait_asleep(*s));
  s->signal(SIGQUIT);
  const gdtest::ServiceResult r = s->finish(10s);
  EXPECT_TRUE(r.exited) << "signal " << r.signal;
  EXPECT_EQ(r.status, 2);
}

// `text` in the shape of `pattern`: '#' stands for one digit, '*' for any
// run of characters.
bool fits(std::string_view text, std::string_view pattern) {
  // The whole text must match, not just its beginning: an empty pattern fits an empty text alone.
  if (pattern.empty()) return text.empty();
  if (pattern.front() == '*') {
    // Tries each length for the run, from nothing up to the whole rest. Each further star
    // multiplies the attempts; the patterns here have one at most.
    for (std::size_t skip = 0; skip <= text.size(); ++skip) {
      if (fits(text.substr(skip), pattern.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  // One character is consumed on both sides: "04:05" fits "##:##", while "4:05" fails at its
  // second character, where a digit is due.
  const bool one = pattern.front() == '#' ? (text.front() >= '0' && text.front() <= '9')
                                          : text.front() == pattern.front();
  return one && fits(text.substr(1), pattern.substr(1));
}

// Stands in for the service manager with a socket of its own, reads the two datagrams of the first
// pass, then asks for a dump with SIGQUIT and checks that it repeats the same account.
TEST(Service, TellsTheServiceManagerWhatEachPassDid) {
  const std::string db = "gd_e2e_notify";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  const NoonZone zone = noon_zone();
  const localdate::Date today = zone.today;
  // Two hourly rows but one copied: the row with NULL is delivered and gets its mark, yet sends no
  // update.
  gdtest::insert_rows(db,
                      {at(today, "1", "1", "1", "11", "1"), at(today, "2", "1", "2", "NULL", "1"),
                       at(today, "3", "1", "1", "0", "0")});
  // Plain digits match the status only below 1,000, since the status groups thousands with commas;
  // the few rows here keep it there.
  const std::string marks = std::to_string(gdtest::delivered_rows(db, select_text(today, 0)));
  const std::string when = "####-##-## ##:##:##";
  const std::string next = "; next pass at ##:##:##";
  // Made unlike any other text in the run, so that finding it in the status or the dump can only
  // mean that the password leaked.
  const char* const wrong = "Wr0ng-N0tify/pw:seen-nowhere";
  struct Case {
    const char* name;
    const char* password;
    std::string status;  // the whole datagram, as fits() takes it
    const char* kept;    // copied ids the dump says the look-back keeps
  };
  // The times are given by shape, since the clock decides them, and the star stands for the host
  // the server saw the client come from, which depends on the set-up.
  const Case cases[] = {
      {"a pass with rows", kPassword,
       "STATUS=pass 1 at " + when + ": " + marks + " rows delivered, 1 copied, 0 updates failed" +
           next,
       "1"},
      {"a refused login", wrong,
       "STATUS=pass 1 at " + when +
           ": the select failed: Access denied for user 'gd_e2e_user'@'*' (using password: YES) "
           "[1045]" +
           next,
       "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new socket for each case, so a datagram of the previous service cannot be taken for one of
    // this run.
    gdtest::NotifyListener manager;
    ASSERT_FALSE(manager.path().empty());
    auto s = gdtest::Service::start(
        options(gdtest::settings_file(gdtest::test_db().port, kUser, c.password, db),
                {zone.tz, "NOTIFY_SOCKET=" + manager.path()}));
    ASSERT_TRUE(s.has_value()) << s.error();
    // Readiness must come first, before the first pass is reported; a refused login does not hold
    // it back.
    EXPECT_EQ(manager.next(*s), "READY=1");
    const std::string status = manager.next(*s).value_or("(none)");
    EXPECT_TRUE(fits(status, c.status)) << status;
    EXPECT_EQ(status.find(c.password), std::string::npos);
    s->signal(SIGQUIT);
    const gdtest::ServiceResult r = s->finish(10s);
    EXPECT_EQ(r.status, 2);
    // Dropping the 7 characters of "STATUS=" leaves the text the dump must repeat word for word.
    // The newline in front ties the match to the start of a line.
    EXPECT_NE(r.err.find("\nlast pass: " + status.substr(7) + "; " + c.kept + " copied ids kept\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find(c.password), std::string::npos);
  }
}

// Without settings there is neither a mark nor a message; the status 11 is the one sign of the
// cause.
TEST(Service, MissingSettingsEndItSilentlyWithEleven) {
  const gdtest::ServiceResult r = gdtest::run_service(options(std::nullopt, {}), 10s);
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 11);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace group_days
