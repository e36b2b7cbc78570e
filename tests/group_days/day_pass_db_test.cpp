// The day grouping pass against the real MariaDB, called directly so that the
// watermark it leaves can be seen and handed to the next pass.
//
// The select is not accepted under sql_mode ONLY_FULL_GROUP_BY; MariaDB's
// default mode, which the fixture keeps, allows it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "day_pass.h"
#include "day_text.h"
#include "db.h"
#include "journal.h"
#include "memory_probe.h"
#include "meter_db.h"
#include "mysql_client.h"
#include "stderr_capture.h"
#include "wire_recorder.h"

namespace group_days {
namespace {

using gdtest::admin_sql;
using gdtest::count_of;
using gdtest::MeterRow;
using gdtest::select_text;

constexpr localdate::Date kDate{2031, 7, 4};
const char* const kUser = "gd_pass_user";
const char* const kPassword = "pass-pw";

using gdtest::StderrCapture;

mysql::Pool make_pool(const std::string& database, const std::string& port) {
  return mysql::Pool(
      gdtest::client_settings(kUser, kPassword, {.port = port, .database = database}));
}

// One pass from watermark `last_id` that reaches no further back, as a
// first pass from there would, and the watermark it leaves.
struct PassResult {
  PassOutcome outcome;
  std::int64_t last_id = 0;
};
PassResult pass_from(mysql::Pool& pool, std::int64_t last_id, const localdate::Date& date = kDate,
                     const PassMode& mode = {}) {
  PassMemory memory = test::memory_at(date, last_id);
  PassOutcome outcome = run_day_pass_on(pool, memory, PassDates{date, date}, mode);
  return {std::move(outcome), test::watermark_of(memory, date)};
}

// The update the pass should send for a day of kDate, written out here
// rather than built the way the pass builds it.
std::string update_for(const std::string& value, const std::string& meter,
                       const std::string& param) {
  return "update meterdatahour set value = " + value + " where meter_id = " + meter +
         " and parameter_id = " + param + " and year=2031 and month=7 and day=4 and hour=0 ";
}

// The pass's statements as they went over the wire, from `from` on; the
// client's own "SET NAMES utf8" on each new connection is left out.
std::vector<std::string> statements(gdtest::WireRecorder& wire, std::size_t from = 0) {
  std::vector<std::string> out;
  const std::vector<std::string> all = wire.queries();
  for (std::size_t i = from; i < all.size(); ++i) {
    if (all[i] != "SET NAMES utf8") out.push_back(all[i]);
  }
  return out;
}

MeterRow row(const std::string& id, const std::string& meter, const std::string& value,
             const std::string& hour, const std::string& loginfo = "3",
             const std::string& day = "4", const std::string& param = "1") {
  return MeterRow{id, meter, value, param, "2031", "7", day, hour, loginfo};
}

TEST(DayPassDb, CopiesValuesAndMovesTheWatermarkInDeliveryOrder) {
  const std::string db = "gd_pass_order";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  // The server delivers groups in meter, parameter, hour order, so the
  // accepted ids come as 10, 20, 5.
  gdtest::insert_rows(
      db, {
              row("10", "1", "100", "1"), row("20", "1", "200", "2"), row("5", "2", "50", "1"),
              row("30", "1", "999", "3", "2"),       // other log source
              row("31", "2", "777", "2", "3", "3"),  // other date
              row("1", "1", "0", "0"),               // day rows of meter 1
              row("2", "1", "0", "0", "7"),          //   under two sources
              row("3", "2", "0", "0"),               // day row of meter 2
              row("4", "1", "0", "0", "3", "3"),     // meter 1, other date
          });
  const std::string hourly_before =
      admin_sql("SELECT * FROM " + db + ".meterdatahour WHERE hour > 0 ORDER BY id");
  const std::size_t expected_marks = gdtest::delivered_rows(db, select_text(kDate, 0));
  ASSERT_EQ(expected_marks, 8U);  // three rows and five summary rows

  gdtest::WireRecorder wire(gdtest::test_db().port);
  mysql::Pool pool = make_pool(db, wire.port());
  StderrCapture err;
  const std::int64_t after_first = pass_from(pool, 0).last_id;
  EXPECT_EQ(err.text(), std::string(expected_marks, '.'));
  EXPECT_EQ(after_first, 5);

  EXPECT_EQ(gdtest::day_values(db, "1", "1", "year=2031 and month=7 and day=4"), "200\n200\n");
  EXPECT_EQ(gdtest::day_values(db, "2", "1", "year=2031 and month=7 and day=4"), "50\n");
  EXPECT_EQ(gdtest::day_values(db, "1", "1", "year=2031 and month=7 and day=3"), "0\n");
  EXPECT_EQ(admin_sql("SELECT * FROM " + db + ".meterdatahour WHERE hour > 0 ORDER BY id"),
            hourly_before);
  EXPECT_EQ(admin_sql("SELECT COUNT(*) FROM " + db + ".meterdatahour"), "9\n");

  // One update per accepted row, in delivery order, byte for byte.
  const std::vector<std::string> first{select_text(kDate, 0), update_for("100", "1", "1"),
                                       update_for("200", "1", "1"), update_for("50", "2", "1")};
  EXPECT_EQ(statements(wire), first);

  // The next pass starts above 5 and so takes 10 and 20 again, not 5.
  admin_sql("UPDATE " + db + ".meterdatahour SET value = -1 WHERE hour = 0");
  const std::size_t sent_before = wire.queries().size();
  StderrCapture err2;
  const std::int64_t after_second = pass_from(pool, after_first).last_id;
  EXPECT_EQ(err2.text(), std::string(gdtest::delivered_rows(db, select_text(kDate, 5)), '.'));
  EXPECT_EQ(after_second, 20);
  const std::vector<std::string> second{select_text(kDate, 5), update_for("100", "1", "1"),
                                        update_for("200", "1", "1")};
  EXPECT_EQ(statements(wire, sent_before), second);
  EXPECT_EQ(gdtest::day_values(db, "1", "1", "year=2031 and month=7 and day=4"), "200\n200\n");
  EXPECT_EQ(gdtest::day_values(db, "2", "1", "year=2031 and month=7 and day=4"), "-1\n");
}

// Rows that become visible below the watermark, as two writers or a late
// hour leave them, against one memory carried from pass to pass: each is
// written once, a pair's newer hour is written again after a late older one,
// and nothing already copied is sent again.
TEST(DayPassDb, LateRowsBelowTheWatermarkAreCopiedOnce) {
  const std::string db = "gd_pass_late";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  const std::string today = "year=2031 and month=7 and day=4";
  gdtest::insert_rows(db, {
                              row("10", "1", "101", "1"),
                              row("11", "2", "201", "1"),
                              row("12", "3", "302", "2"),
                              row("1", "1", "0", "0"),
                              row("2", "2", "0", "0"),
                              row("3", "3", "0", "0"),
                              row("4", "4", "0", "0"),
                          });
  gdtest::WireRecorder wire(gdtest::test_db().port);
  mysql::Pool pool = make_pool(db, wire.port());
  PassMemory memory;
  const PassDates dates{kDate, kDate};
  StderrCapture err;

  const PassOutcome first = run_day_pass_on(pool, memory, dates);
  EXPECT_EQ(first.accepted, 3U);
  EXPECT_EQ(test::watermark_of(memory, kDate), 12);

  // Meter 4's hour 1 got id 5 but commits only now, and meter 1's hour 2
  // arrives as usual.
  gdtest::insert_rows(db, {row("5", "4", "401", "1"), row("13", "1", "102", "2")});
  std::size_t sent = wire.queries().size();
  const PassOutcome second = run_day_pass_on(pool, memory, dates);
  // The new rows from the watermark first, then the look-back.
  EXPECT_EQ(statements(wire, sent),
            (std::vector<std::string>{select_text(kDate, 12), update_for("102", "1", "1"),
                                      select_text(kDate, 0), update_for("401", "4", "1")}));
  EXPECT_EQ(second.reread, 5U) << "10, 11, 12, 13 again and the late 5";
  EXPECT_EQ(second.accepted, 2U);
  EXPECT_EQ(test::watermark_of(memory, kDate), 13) << "the late row does not move the watermark";

  // Meter 3's hour 1 commits after its hour 2 was copied: both are written,
  // in hour order, so the day row ends with hour 2.
  gdtest::insert_rows(db, {row("6", "3", "301", "1")});
  sent = wire.queries().size();
  const PassOutcome third = run_day_pass_on(pool, memory, dates);
  EXPECT_EQ(statements(wire, sent),
            (std::vector<std::string>{select_text(kDate, 13), select_text(kDate, 0),
                                      update_for("301", "3", "1"), update_for("302", "3", "1")}));
  EXPECT_EQ(third.accepted, 2U);
  for (const auto& [meter, value] : std::vector<std::pair<const char*, const char*>>{
           {"1", "102\n"}, {"2", "201\n"}, {"3", "302\n"}, {"4", "401\n"}}) {
    EXPECT_EQ(gdtest::day_values(db, meter, "1", today), value) << "meter " << meter;
  }

  // Nothing new: every re-read row was copied, no update goes out; the
  // reach is the watermark three passes back, 0 and then 12.
  std::uint64_t delivered = first.delivered + second.delivered + third.delivered;
  for (const auto& [from, reread] :
       std::vector<std::pair<std::int64_t, std::uint64_t>>{{0, 6}, {12, 1}}) {
    sent = wire.queries().size();
    const PassOutcome quiet = run_day_pass_on(pool, memory, dates);
    EXPECT_EQ(statements(wire, sent),
              (std::vector<std::string>{select_text(kDate, 13), select_text(kDate, from)}));
    EXPECT_EQ(quiet.accepted, 0U);
    EXPECT_EQ(quiet.reread, reread);
    delivered += quiet.delivered;
  }
  EXPECT_EQ(err.text(), std::string(delivered, '.'));
}

// A meter's hour inserted again, with a new value, after the first row was
// copied: the server's group of that hour delivers one row, which from the
// look-back's bound is the old one; from the watermark it is the new one.
TEST(DayPassDb, AnHourSentAgainReachesItsDayRowByTheNextPass) {
  const std::string db = "gd_pass_resent";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  const std::string today = "year=2031 and month=7 and day=4";
  gdtest::insert_rows(db, {row("10", "1", "500", "5"), row("1", "1", "0", "0")});
  gdtest::WireRecorder wire(gdtest::test_db().port);
  mysql::Pool pool = make_pool(db, wire.port());
  PassMemory memory;
  const PassDates dates{kDate, kDate};
  StderrCapture err;
  (void)run_day_pass_on(pool, memory, dates);
  ASSERT_EQ(gdtest::day_values(db, "1", "1", today), "500\n");

  gdtest::insert_rows(db, {row("20", "1", "555", "5")});
  std::size_t sent = wire.queries().size();
  (void)run_day_pass_on(pool, memory, dates);
  EXPECT_EQ(gdtest::day_values(db, "1", "1", today), "555\n");
  EXPECT_EQ(statements(wire, sent),
            (std::vector<std::string>{select_text(kDate, 10), update_for("555", "1", "1"),
                                      select_text(kDate, 0)}));
  sent = wire.queries().size();
  (void)run_day_pass_on(pool, memory, dates);
  EXPECT_EQ(gdtest::day_values(db, "1", "1", today), "555\n");
  EXPECT_EQ(statements(wire, sent),
            (std::vector<std::string>{select_text(kDate, 20), select_text(kDate, 0)}))
      << "the old row of the hour is written again";
}

// A late row whose day row refuses its update (a lock wait time-out) for
// four passes, longer than the look-back reaches, is still delivered and
// copied by the pass after the refusals end.
TEST(DayPassDb, ALateRowFailingLongerThanTheLookBackIsCopiedOnceItSucceeds) {
  const std::string db = "gd_pass_late_failing";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  const std::string today = "year=2031 and month=7 and day=4";
  gdtest::insert_rows(
      db, {row("50", "1", "101", "1"), row("1", "1", "0", "0"), row("2", "2", "0", "0")});
  gdtest::WireRecorder wire(gdtest::test_db().port);
  mysql::Pool pool = make_pool(db, wire.port());
  PassMemory memory;
  const PassDates dates{kDate, kDate};
  StderrCapture err;
  (void)run_day_pass_on(pool, memory, dates);

  admin_sql("DELIMITER //\nCREATE TRIGGER " + db + ".refuse BEFORE UPDATE ON " + db +
            ".meterdatahour FOR EACH ROW BEGIN IF NEW.meter_id = 2 THEN SIGNAL SQLSTATE 'HY000' "
            "SET MYSQL_ERRNO = 1205, MESSAGE_TEXT = 'Lock wait timeout'; END IF; END //");
  gdtest::insert_rows(db, {row("45", "2", "202", "1")});
  for (const std::int64_t from : {0, 0, 0, 44}) {
    SCOPED_TRACE("look-back from " + std::to_string(from));
    const std::size_t sent = wire.queries().size();
    const PassOutcome refused = run_day_pass_on(pool, memory, dates);
    EXPECT_EQ(refused.updates_failed, 1U);
    EXPECT_EQ(statements(wire, sent),
              (std::vector<std::string>{select_text(kDate, 50), select_text(kDate, from),
                                        update_for("202", "2", "1")}));
  }
  admin_sql("DROP TRIGGER " + db + ".refuse");
  const PassOutcome written = run_day_pass_on(pool, memory, dates);
  EXPECT_EQ(written.updates_failed, 0U);
  EXPECT_EQ(written.accepted, 1U);
  EXPECT_EQ(gdtest::day_values(db, "2", "1", today), "202\n");
  EXPECT_EQ(gdtest::day_values(db, "1", "1", today), "101\n");
}

// In the first hour of a date the pass also selects the date before, after
// today's, from that date's own watermark: its last hour, written after
// midnight, still reaches its day rows.
TEST(DayPassDb, TheFirstHourOfADateAlsoSelectsTheDateBefore) {
  const std::string db = "gd_pass_midnight";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  constexpr localdate::Date kNext{2031, 7, 5};
  gdtest::insert_rows(db, {row("10", "1", "123", "23"), row("1", "1", "0", "0"),
                           row("2", "1", "0", "0", "3", "5")});
  gdtest::WireRecorder wire(gdtest::test_db().port);
  mysql::Pool pool = make_pool(db, wire.port());
  PassMemory memory;
  StderrCapture err;
  (void)run_day_pass_on(pool, memory, PassDates{kDate, kDate});
  EXPECT_EQ(gdtest::day_values(db, "1", "1", "year=2031 and month=7 and day=4"), "123\n");

  // Hour 24 of the 4th and hour 1 of the 5th, both after midnight.
  gdtest::insert_rows(db, {row("11", "1", "124", "24"), row("12", "1", "501", "1", "3", "5")});
  std::size_t sent = wire.queries().size();
  const PassOutcome first_hour = run_day_pass_on(pool, memory, PassDates{kNext, kDate});
  const std::string next_update =
      "update meterdatahour set value = 501 where meter_id = 1 and parameter_id = 1 and "
      "year=2031 and month=7 and day=5 and hour=0 ";
  EXPECT_EQ(statements(wire, sent),
            (std::vector<std::string>{select_text(kNext, 10), next_update, select_text(kNext, 0),
                                      select_text(kDate, 10), update_for("124", "1", "1"),
                                      select_text(kDate, 0)}));
  EXPECT_EQ(first_hour.stop, PassStop::none);
  EXPECT_EQ(gdtest::day_values(db, "1", "1", "year=2031 and month=7 and day=4"), "124\n");
  EXPECT_EQ(gdtest::day_values(db, "1", "1", "year=2031 and month=7 and day=5"), "501\n");

  // From the second hour on, only the new date.
  gdtest::insert_rows(db, {row("13", "1", "-1", "22")});
  sent = wire.queries().size();
  (void)run_day_pass_on(pool, memory, PassDates{kNext, kNext});
  EXPECT_EQ(statements(wire, sent),
            (std::vector<std::string>{select_text(kNext, 12), select_text(kNext, 0)}));
  EXPECT_EQ(gdtest::day_values(db, "1", "1", "year=2031 and month=7 and day=4"), "124\n");
}

// Updates the server refuses in good order (a certification conflict, a
// lock wait, a node not ready), raised by a trigger on the day rows of some
// meters. Ids run against the delivery order, so a watermark that moved
// past a failed row would hide it from every later pass.
TEST(DayPassDb, FailedUpdatesAreSelectedAgainByTheNextPass) {
  const std::string db = "gd_pass_failed";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  struct Meter {
    const char* meter;
    const char* id;
    const char* refusal;  // the trigger's SIGNAL for its day row, or nullptr
  };
  const Meter meters[] = {
      {"1", "50", nullptr},
      {"2", "40", "SQLSTATE '40001' SET MYSQL_ERRNO = 1213, MESSAGE_TEXT = 'Deadlock found'"},
      {"3", "60",
       "SQLSTATE '08S01' SET MYSQL_ERRNO = 1047, MESSAGE_TEXT = 'WSREP has not yet prepared node'"},
      {"4", "30", "SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT = 'Lock wait timeout'"},
      {"5", "70", nullptr},
  };
  std::vector<MeterRow> rows;
  // The client's own DELIMITER, so the body's semicolons stay in it.
  std::string trigger = "DELIMITER //\nCREATE TRIGGER " + db + ".refuse BEFORE UPDATE ON " + db +
                        ".meterdatahour FOR EACH ROW BEGIN ";
  int day_id = 1;
  for (const Meter& m : meters) {
    rows.push_back(row(m.id, m.meter, std::string("10") + m.meter, "1"));
    rows.push_back(row(std::to_string(day_id++), m.meter, "0", "0"));
    if (m.refusal != nullptr) {
      trigger +=
          std::string("IF NEW.meter_id = ") + m.meter + " THEN SIGNAL " + m.refusal + "; END IF; ";
    }
  }
  gdtest::insert_rows(db, rows);
  const auto copied = [&](const Meter& m) {
    return gdtest::day_values(db, m.meter, "1", "year=2031 and month=7 and day=4") ==
           std::string("10") + m.meter + "\n";
  };

  // One at a time, the update after the node's refusal goes over a new
  // connection; with the window, the four after the first went together
  // before its answer came, and none is left for another.
  for (const bool ahead : {false, true}) {
    SCOPED_TRACE(ahead ? "the window" : "one at a time");
    admin_sql("UPDATE " + db + ".meterdatahour SET value = 0 WHERE hour = 0");
    admin_sql(trigger + "END //");
    const PassMode mode{.window = {.statements = ahead ? mysql::kPipelineStatements : 1}};
    gdtest::WireRecorder wire(gdtest::test_db().port);
    mysql::Pool pool = make_pool(db, wire.port());
    StderrCapture err;
    const auto [first, first_last_id] = pass_from(pool, 0, kDate, mode);
    EXPECT_EQ(err.text(), std::string(gdtest::delivered_rows(db, select_text(kDate, 0)), '.'))
        << "the pass went on after the refusals";
    EXPECT_EQ(first_last_id, 29) << "below the lowest failed id, 30";
    EXPECT_EQ(first.accepted, 5U);
    EXPECT_EQ(first.updates_failed, 3U);
    EXPECT_EQ(first.error.value_or(mysql::Error{}).server_code, 1205);
    EXPECT_EQ(first.stop, PassStop::none);
    for (const Meter& m : meters) EXPECT_EQ(copied(m), m.refusal == nullptr) << "meter " << m.meter;
    // The node that said it is not ready is left: the next update sent came
    // over a new connection.
    const std::vector<std::string> sent = wire.queries();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "SET NAMES utf8"), ahead ? 2 : 3);

    admin_sql("DROP TRIGGER " + db + ".refuse");
    const auto [second, second_last_id] = pass_from(pool, first_last_id);
    EXPECT_EQ(second.updates_failed, 0U);
    EXPECT_EQ(second_last_id, 70);
    for (const Meter& m : meters) EXPECT_TRUE(copied(m)) << "meter " << m.meter;
  }
}

// Refusals of every update or of some: one that says the server takes no
// change stops the updates at once, the rows kept, and the pass has failed;
// any other refusal is of its row alone, even when every row meets it. A
// trigger on the day rows raises each, but for the revoked grant. Ids fall
// along the delivery order, so a watermark moved past an unread row would
// hide it.
TEST(DayPassDb, AReadOnlyRefusalStopsTheUpdatesAndEveryRefusalFailsThePass) {
  const std::string db = "gd_pass_refusals";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  const std::string today = "year=2031 and month=7 and day=4";
  std::vector<MeterRow> rows;
  for (int meter = 1; meter <= 4; ++meter) {
    const std::string m = std::to_string(meter);
    rows.push_back(row(std::to_string(50 - 10 * meter), m, "10" + m, "1"));
    rows.push_back(row(m, m, "0", "0"));
  }
  gdtest::insert_rows(db, rows);
  const std::string on = " UPDATE ON " + db + ".meterdatahour ";
  const std::string user = std::string("'") + kUser + "'@'%'";
  const std::string revoke = "REVOKE" + on + "FROM " + user;
  const std::string grant = "GRANT" + on + "TO " + user;

  struct Case {
    const char* name;
    const char* when;  // the trigger's condition, or nullptr for the revoked grant
    const char* signal;
    std::size_t sent;       // updates, one answered before the next goes
    std::uint64_t refused;  // updates
    std::int64_t watermark;
    PassStop stop;
    bool failed;
    // With the window: updates sent before the first answer came, and so
    // answered, refused too, after a read-only refusal.
    std::size_t sent_ahead;
    std::uint64_t refused_ahead;
  };
  const char* const read_only =
      "SQLSTATE 'HY000' SET MYSQL_ERRNO = 1290, MESSAGE_TEXT = 'running with --read-only'";
  const Case cases[] = {
      {"read_only", "TRUE", read_only, 1, 1, 0, PassStop::read_only, true, 1, 1},
      {"read-only mode", "TRUE",
       "SQLSTATE 'HY000' SET MYSQL_ERRNO = 1836, MESSAGE_TEXT = 'Running in read-only mode'", 1, 1,
       0, PassStop::read_only, true, 1, 1},
      {"a read-only transaction", "TRUE",
       "SQLSTATE '25006' SET MYSQL_ERRNO = 1792, MESSAGE_TEXT = 'READ ONLY transaction'", 1, 1, 0,
       PassStop::read_only, true, 1, 1},
      // The first update goes alone; the three after it together, before
      // its answer came.
      {"read_only from the second row on", "NEW.meter_id >= 2", read_only, 2, 1, 0,
       PassStop::read_only, true, 4, 3},
      {"the grant revoked", nullptr, nullptr, 4, 4, 9, PassStop::none, true, 4, 4},
      {"a lock wait on one row", "NEW.meter_id = 3",
       "SQLSTATE 'HY000' SET MYSQL_ERRNO = 1205, MESSAGE_TEXT = 'Lock wait timeout'", 4, 1, 10,
       PassStop::none, false, 4, 1},
  };
  gdtest::WireRecorder wire(gdtest::test_db().port);
  mysql::Pool pool = make_pool(db, wire.port());
  StderrCapture err;
  for (const bool ahead : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (ahead ? ", the window" : ", one at a time"));
      const PassMode mode{.window = {.statements = ahead ? mysql::kPipelineStatements : 1}};
      admin_sql("UPDATE " + db + ".meterdatahour SET value = 0 WHERE hour = 0");
      if (c.when != nullptr) {
        std::string trigger = "DELIMITER //\nCREATE TRIGGER " + db + ".refuse BEFORE UPDATE ON ";
        trigger += db + ".meterdatahour FOR EACH ROW BEGIN IF ";
        trigger += std::string(c.when) + " THEN SIGNAL " + c.signal + "; END IF; END //";
        admin_sql(trigger);
      } else {
        admin_sql(revoke);
      }
      PassMemory memory;
      const PassDates dates{kDate, kDate};
      std::size_t from = wire.queries().size();
      const PassOutcome refused = run_day_pass_on(pool, memory, dates, mode);
      const std::vector<std::string> sent = statements(wire, from);
      EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                              [](const std::string& q) { return q.starts_with("update "); }),
                static_cast<std::ptrdiff_t>(ahead ? c.sent_ahead : c.sent));
      EXPECT_EQ(refused.stop, c.stop);
      EXPECT_EQ(refused.updates_failed, ahead ? c.refused_ahead : c.refused);
      EXPECT_EQ(pass_failed(refused), c.failed);
      EXPECT_EQ(test::watermark_of(memory, kDate), c.watermark);

      if (c.when != nullptr) {
        admin_sql("DROP TRIGGER " + db + ".refuse");
      } else {
        admin_sql(grant);
      }
      from = wire.queries().size();
      const PassOutcome written = run_day_pass_on(pool, memory, dates);
      EXPECT_EQ(written.updates_failed, 0U);
      for (int meter = 1; meter <= 4; ++meter) {
        const std::string m = std::to_string(meter);
        EXPECT_EQ(gdtest::day_values(db, m, "1", today), "10" + m + '\n') << "meter " << m;
      }
      // Both connections were kept: a refusal leaves its connection in good
      // order, and the stopped select's was read to its end.
      const std::vector<std::string> all = wire.queries();
      EXPECT_EQ(
          std::count(all.begin() + static_cast<std::ptrdiff_t>(from), all.end(), "SET NAMES utf8"),
          0);
    }
  }
}

// Each case is an hourly row on a meter of its own, with one day row holding
// 'untouched'; `copied` is what that day row holds after the pass.
struct TextCase {
  const char* name;
  MeterRow hourly;
  const char* day_meter;  // meter_id and parameter_id of the day row, as stored
  const char* day_param;
  const char* copied;
};

const TextCase kTextCases[] = {
    {"plus sign and leading zeros",
     {"'101'", "'11'", "'+007'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "11",
     "1",
     "7"},
    {"negative",
     {"'102'", "'12'", "'-5'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "12",
     "1",
     "-5"},
    {"zero value",
     {"'103'", "'13'", "'0'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "13",
     "1",
     "0"},
    {"64-bit minimum",
     {"'104'", "'14'", "'-9223372036854775808'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "14",
     "1",
     "-9223372036854775808"},
    {"fraction",
     {"'105'", "'15'", "'12.5'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "15",
     "1",
     "untouched"},
    {"decimal column text",
     {"'106'", "'16'", "'5.00'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "16",
     "1",
     "untouched"},
    {"exponent",
     {"'107'", "'17'", "'1e3'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "17",
     "1",
     "untouched"},
    {"blank before",
     {"'108'", "'18'", "' 1'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "18",
     "1",
     "untouched"},
    {"NULL value",
     {"'109'", "'19'", "NULL", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "19",
     "1",
     "untouched"},
    {"above the 64-bit range",
     {"'110'", "'20'", "'9223372036854775808'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "20",
     "1",
     "untouched"},
    {"id not an integer",
     {"'1e3'", "'21'", "'8'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "21",
     "1",
     "untouched"},
    {"year as decimal text",
     {"'112'", "'22'", "'8'", "'1'", "'2031.0'", "'7'", "'4'", "'1'", "'3'"},
     "22",
     "1",
     "untouched"},
    {"hour as decimal text",
     {"'113'", "'23'", "'8'", "'1'", "'2031'", "'7'", "'4'", "'1.5'", "'3'"},
     "23",
     "1",
     "untouched"},
    {"meter_id zero",
     {"'114'", "'0'", "'8'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "0",
     "1",
     "untouched"},
    {"parameter_id zero",
     {"'115'", "'24'", "'8'", "'0'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "24",
     "0",
     "untouched"},
    {"last accepted in delivery order",
     {"'116'", "'25'", "'9'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "25",
     "1",
     "9"},
    {"skipped after the last accepted",
     {"'117'", "'26'", "'x'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"},
     "26",
     "1",
     "untouched"},
};

TEST(DayPassDb, ReadsEveryColumnStrictly) {
  const std::string db = "gd_pass_text";
  gdtest::create_meter_db(db, gdtest::ColumnType::text);
  gdtest::create_grouper(kUser, kPassword, db);
  std::vector<MeterRow> rows;
  int day_id = 1000;
  for (const TextCase& c : kTextCases) {
    rows.push_back(c.hourly);
    rows.push_back(MeterRow{
        "'" + std::to_string(day_id++) + "'", std::string("'") + c.day_meter + "'", "'untouched'",
        std::string("'") + c.day_param + "'", "'2031'", "'7'", "'4'", "'0'", "'3'"});
  }
  // An accepted row whose day row does not exist: nothing is created.
  rows.push_back(MeterRow{"'118'", "'10'", "'5'", "'1'", "'2031'", "'7'", "'4'", "'1'", "'3'"});
  gdtest::insert_rows(db, rows);
  const std::string count_before = admin_sql("SELECT COUNT(*) FROM " + db + ".meterdatahour");
  const std::size_t expected_marks = gdtest::delivered_rows(db, select_text(kDate, 0));

  gdtest::WireRecorder wire(gdtest::test_db().port);
  mysql::Pool pool = make_pool(db, wire.port());
  StderrCapture err;
  const std::int64_t last_id = pass_from(pool, 0).last_id;
  EXPECT_EQ(err.text(), std::string(expected_marks, '.'));
  // Meter 25 is the last accepted row the server delivers.
  EXPECT_EQ(last_id, 116);

  for (const TextCase& c : kTextCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(admin_sql("SELECT value FROM " + db + ".meterdatahour WHERE meter_id = '" +
                        c.day_meter + "' AND parameter_id = '" + c.day_param + "' AND hour = '0'"),
              std::string(c.copied) + "\n");
  }
  EXPECT_EQ(admin_sql("SELECT COUNT(*) FROM " + db + ".meterdatahour"), count_before);
  // The accepted rows, in the server's (text) order of meter_id, and their
  // values in plain decimal.
  const std::vector<std::string> sent{
      select_text(kDate, 0),      update_for("5", "10", "1"),
      update_for("7", "11", "1"), update_for("-5", "12", "1"),
      update_for("0", "13", "1"), update_for("-9223372036854775808", "14", "1"),
      update_for("9", "25", "1"),
  };
  EXPECT_EQ(statements(wire), sent);
}

TEST(DayPassDb, ZeroDateFieldsAreSkipped) {
  // Only a date with a zero in it selects rows whose year, month or day is 0.
  const std::string db = "gd_pass_zero";
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  gdtest::create_grouper(kUser, kPassword, db);
  gdtest::insert_rows(db, {MeterRow{"1", "1", "5", "1", "2031", "7", "0", "1", "3"},
                           MeterRow{"2", "1", "-1", "1", "2031", "7", "0", "0", "3"}});
  mysql::Pool pool = make_pool(db, gdtest::test_db().port);
  StderrCapture err;
  const localdate::Date zero_day{2031, 7, 0};
  EXPECT_EQ(pass_from(pool, 0, zero_day).last_id, 0);
  EXPECT_EQ(err.text(), std::string(gdtest::delivered_rows(db, select_text(zero_day, 0)), '.'));
  EXPECT_EQ(gdtest::day_values(db, "1", "1", "day=0"), "-1\n");
}

struct FailCase {
  const char* name;
  const char* database;
  bool closed_port;
};

const FailCase kFailCases[] = {
    {"server not listening", "gd_pass_empty", true},
    {"no such table", "gd_pass_empty", false},
    {"no database selected", "", false},
};

TEST(DayPassDb, FailedSelectGivesTheWatermarkBackWithoutMarks) {
  admin_sql("DROP DATABASE IF EXISTS gd_pass_empty; CREATE DATABASE gd_pass_empty");
  admin_sql(std::string("DROP USER IF EXISTS '") + kUser + "'@'%'; CREATE USER '" + kUser +
            "'@'%' IDENTIFIED BY '" + kPassword + "'; GRANT SELECT ON gd_pass_empty.* TO '" +
            kUser + "'@'%'");
  for (const FailCase& c : kFailCases) {
    SCOPED_TRACE(c.name);
    mysql::Pool pool =
        make_pool(c.database, c.closed_port ? gdtest::closed_port() : gdtest::test_db().port);
    StderrCapture err;
    const PassResult r = pass_from(pool, 42);
    EXPECT_EQ(r.last_id, 42);
    EXPECT_EQ(r.outcome.stop, PassStop::select_failed);
    EXPECT_EQ(err.text(), "");
  }
}

}  // namespace
}  // namespace group_days
