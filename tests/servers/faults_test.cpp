// What each server does to the service's connections: closes them when
// idle, dies in the middle of a pass, kills the select's connection, and
// refuses with a text that is not ASCII.
#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "day_pass.h"
#include "db.h"
#include "mark_count.h"
#include "meter_db.h"
#include "mysql_client.h"
#include "relay.h"
#include "servers.h"
#include "service.h"
#include "stderr_capture.h"
#include "waits.h"

namespace group_days {
namespace {

using gdtest::servers::admin_value;
using gdtest::servers::server_files;
using From = gdtest::Relay::From;

constexpr localdate::Date kDate{2031, 8, 9};
const PassDates kOnDate{kDate, kDate};
const char* const kUser = "gd_srv_faults";
const char* const kPassword = "servers-faults-pw-93a";

using gdtest::count_mark;
using gdtest::g_marks;
const PassMode kMarks{true, &count_mark};

// The numbers 0 to 10^digits - 1 as column n, for SQL both products take
// (MySQL has no sequence engine).
std::string numbers(int digits) {
  const std::string d =
      "(SELECT 0 d UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3 UNION ALL SELECT 4 "
      "UNION ALL SELECT 5 UNION ALL SELECT 6 UNION ALL SELECT 7 UNION ALL SELECT 8 UNION ALL "
      "SELECT 9)";
  std::string n = "d0.d", from = d + " d0";
  std::string scale = "1";
  for (int i = 1; i < digits; ++i) {
    scale += "0";
    n += " + " + scale + " * d" + std::to_string(i) + ".d";
    from += " CROSS JOIN " + d + " d" + std::to_string(i);
  }
  return "(SELECT " + n + " AS n FROM " + from + ")";
}

// Rows of `count` meter/parameter pairs (ten parameters a meter), meters
// from `first_meter` on, the ids in the select's order, so that a pass's
// watermark (the id of the last row it delivers) lies above them all: an
// hourly row of log source 3 for each (value k + 1 for the pair k) and a
// day row of 0.
void insert_pairs(const std::string& db, int first_meter, int count) {
  const std::string date = std::to_string(kDate.year) + ", " + std::to_string(kDate.month) + ", " +
                           std::to_string(kDate.day);
  const std::string into = "INSERT INTO " + db +
                           ".meterdatahour (meter_id, value, parameter_id, year, month, day, "
                           "hour, loginfo_id) SELECT " +
                           std::to_string(first_meter) + " + n DIV 10, ";
  const std::string from =
      ", 3 FROM " + numbers(4) + " s WHERE n < " + std::to_string(count) + " ORDER BY n";
  gdtest::admin_sql(into + "n + 1, 1 + n MOD 10, " + date + ", 1" + from + "; " + into +
                    "0, 1 + n MOD 10, " + date + ", 0" + from);
}

// `pairs` pairs; with `filler`, as many rows the select delivers and the
// pass does not copy (parameter 0; wide values, so that the result outgrows
// what the sockets hold), and then `pairs` pairs more.
void make_table(const std::string& db, int pairs, int filler) {
  gdtest::create_meter_db(db, gdtest::ColumnType::integer);
  insert_pairs(db, 1, pairs);
  if (filler > 0) {
    gdtest::admin_sql("INSERT INTO " + db +
                      ".meterdatahour (meter_id, value, parameter_id, year, month, day, hour, "
                      "loginfo_id) SELECT 100000 + n DIV 20, 7000000000000000000, 0, " +
                      std::to_string(kDate.year) + ", " + std::to_string(kDate.month) + ", " +
                      std::to_string(kDate.day) + ", 1 + n MOD 20, 3 FROM " + numbers(6) +
                      " s WHERE n < " + std::to_string(filler) + " ORDER BY n");
    insert_pairs(db, 1000000, pairs);
    // Statistics of the table as it is now: MariaDB 11.8 otherwise takes
    // the updates for scans of the whole table.
    gdtest::admin_sql("ANALYZE TABLE " + db + ".meterdatahour");
  }
  gdtest::create_grouper(kUser, kPassword, db);
}

std::size_t connections_of_user() {
  return std::stoul(admin_value(
      std::string("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '") + kUser +
      "'"));
}

class ServerFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdtest::test_db().skip.empty()) GTEST_SKIP() << gdtest::test_db().skip;
  }
};

// A wait_timeout shorter than the time between passes: the server closes
// the pool's idle connections (MySQL says so first with error 4031, MariaDB
// says nothing). The next pass fails nothing and copies the row that came
// meanwhile.
TEST_F(ServerFaults, IdleConnectionsClosedByTheServer) {
  const std::string db = "gd_srv_idle";
  make_table(db, 20, 0);
  const gdtest::servers::GlobalSetting timeout("wait_timeout", "2");
  {
    mysql::Pool pool(gdtest::client_settings(kUser, kPassword, {.database = db}));
    PassMemory memory;
    const PassOutcome first = run_day_pass_on(pool, memory, kOnDate, kMarks);
    ASSERT_EQ(first.stop, PassStop::none) << first.error.value_or(mysql::Error{}).message;
    ASSERT_EQ(first.accepted, 20U);
    ASSERT_GT(connections_of_user(), 0U);
    ASSERT_TRUE(gdtest::eventually([] { return connections_of_user() == 0; },
                                   std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << "the server kept the idle connections";
    gdtest::admin_sql("INSERT INTO " + db +
                      ".meterdatahour (meter_id, value, parameter_id, year, month, day, hour, "
                      "loginfo_id) VALUES (1, 4242, 1, " +
                      std::to_string(kDate.year) + ", " + std::to_string(kDate.month) + ", " +
                      std::to_string(kDate.day) + ", 2, 3)");
    gdtest::StderrCapture err;
    const PassOutcome next = run_day_pass_on(pool, memory, kOnDate, kMarks);
    EXPECT_EQ(next.stop, PassStop::none) << next.error.value_or(mysql::Error{}).message;
    EXPECT_EQ(next.updates_failed, 0U);
    EXPECT_EQ(next.accepted, 1U);
    EXPECT_EQ(gdtest::stale_day_rows(db, kDate), 0);
    EXPECT_EQ(gdtest::day_values(db, "1", "1", "year = " + std::to_string(kDate.year)), "4242\n");
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
  }
}

// Holds the server's bytes of the select's connection once `hold` of its
// result have passed, until released; counts the rest as they pass.
class SelectHold {
 public:
  explicit SelectHold(std::size_t hold) : hold_(hold) {}
  gdtest::Relay::Hooks hooks() {
    gdtest::Relay::Hooks h;
    h.on_bytes = [this](int conn, From from, std::string_view bytes) {
      const std::lock_guard lock(mu_);
      if (from == From::client && !select_conn_ && bytes.find("select id,") != bytes.npos) {
        select_conn_ = conn;
        limit_ = passed_[conn] + hold_;
      }
      if (from == From::server) passed_[conn] += bytes.size();
    };
    h.server_allowance = [this](int conn) {
      const std::lock_guard lock(mu_);
      return armed_ && select_conn_ == conn ? limit_ : SIZE_MAX;
    };
    return h;
  }
  bool held() {
    const std::lock_guard lock(mu_);
    return select_conn_ && passed_[*select_conn_] >= limit_;
  }
  void release() {
    const std::lock_guard lock(mu_);
    armed_ = false;
  }

 private:
  const std::size_t hold_;
  std::mutex mu_;
  std::optional<int> select_conn_;
  std::size_t limit_ = 0;
  bool armed_ = true;
  std::map<int, std::size_t> passed_;
};

enum class Kill : std::uint8_t { server, select_connection };

struct KillCase {
  const char* name;
  Kill kill;
};

// The pass held in its select's result, its first rows copied, the rest
// still on the way (more than the sockets between them hold): then the
// server dies (SIGKILL, started again) or the select's connection is
// killed. The pass stops; the next one leaves no day row stale.
TEST_F(ServerFaults, KilledInTheMiddleOfTheResult) {
  constexpr std::uint64_t kPairs = 200;  // before the filler, and after it
  const std::string db = "gd_srv_kills";
  make_table(db, static_cast<int>(kPairs), 200000);
  const KillCase cases[] = {
      {"server killed", Kill::server},
      {"the select's connection killed", Kill::select_connection},
  };
  for (const KillCase& c : cases) {
    SCOPED_TRACE(c.name);
    gdtest::admin_sql("UPDATE " + db + ".meterdatahour SET value = 0 WHERE hour = 0");
    SelectHold hold(8192);
    gdtest::Relay relay(gdtest::test_db().port, hold.hooks());
    ASSERT_FALSE(relay.port().empty());
    mysql::Pool pool(gdtest::client_settings(
        kUser, kPassword,
        {.port = relay.port(), .database = db, .io_stall_limit = std::chrono::seconds(30)}));
    PassMemory memory;
    gdtest::StderrCapture err;
    PassOutcome broken;
    std::thread pass([&] { broken = run_day_pass_on(pool, memory, kOnDate, kMarks); });
    const bool held = gdtest::eventually([&] { return hold.held(); }, std::chrono::seconds(60));
    if (held && c.kill == Kill::server) {
      const pid_t pid = std::stoi(gdtest::read_text_file(server_files() + "/mysqld.pid"));
      EXPECT_EQ(kill(pid, SIGKILL), 0);
      EXPECT_TRUE(gdtest::eventually([pid] { return !gdtest::running(pid); }));
    } else if (held) {
      const std::string id =
          admin_value(std::string("SELECT ID FROM information_schema.PROCESSLIST WHERE USER = '") +
                      kUser + "' AND INFO LIKE 'select id,%'");
      // Still sending: the server is in the middle of the result.
      EXPECT_FALSE(id.empty());
      if (!id.empty()) gdtest::admin_sql("KILL " + id);
    }
    hold.release();
    relay.wake();
    pass.join();
    ASSERT_TRUE(held) << "the select's result never came";
    if (c.kill == Kill::server) gdtest::restart_db();
    EXPECT_NE(broken.stop, PassStop::none);
    EXPECT_GT(broken.accepted, 0U);
    EXPECT_LT(broken.accepted, 2 * kPairs);
    EXPECT_GT(gdtest::stale_day_rows(db, kDate), 0);
    const PassOutcome next = run_day_pass_on(pool, memory, kOnDate, kMarks);
    EXPECT_EQ(next.stop, PassStop::none) << next.error.value_or(mysql::Error{}).message;
    EXPECT_EQ(next.updates_failed, 0U);
    EXPECT_EQ(gdtest::stale_day_rows(db, kDate), 0);
  }
}

// A refusal whose text holds a name that is not ASCII reaches the
// operator's line as the server wrote it: valid UTF-8, nothing replaced.
// In the client's error, and in the checker's line for a refused login and
// for a refused select.
TEST_F(ServerFaults, NonAsciiServerTextStaysUtf8) {
  const std::string refused = "metering_\xC3\xA9";    // no grant on it
  const std::string bare = "metering_\xC3\xA9_bare";  // a grant, no table
  gdtest::admin_sql("DROP DATABASE IF EXISTS `" + refused + "`; CREATE DATABASE `" + refused +
                    "`; DROP DATABASE IF EXISTS `" + bare + "`; CREATE DATABASE `" + bare + "`");
  make_table("gd_srv_utf8", 1, 0);
  gdtest::admin_sql("GRANT SELECT ON `" + bare + "`.* TO '" + kUser + "'@'%'");

  mysql::Pool pool(gdtest::client_settings(kUser, kPassword, {.database = refused}));
  gdtest::StderrCapture err;
  auto rows = pool.query("SELECT 1");
  ASSERT_FALSE(rows.has_value()) << "logged in";
  EXPECT_EQ(rows.error().server_code, 1044) << mysql::one_line(rows.error());
  const std::string quoted = "'" + refused + "'";
  EXPECT_NE(rows.error().message.find(quoted), std::string::npos) << rows.error().message;
  const std::string line = mysql::one_line(rows.error());
  EXPECT_NE(line.find(quoted), std::string::npos) << line;
  EXPECT_EQ(line, rows.error().message + " [1044]");

  const auto check = [](const std::string& database) {
    gdtest::ServiceOptions o;
    o.binary = GD_CHECKER;
    o.args = {"--connect"};
    o.settings = "Dbhost = '127.0.0.1'\nDbport = '" + gdtest::test_db().port + "'\nDblogin = '" +
                 kUser + "'\nDbpass = '" + kPassword + "'\nDbname = '" + database + "'\n";
    o.env = {"TZ=UTC"};
    return gdtest::run_service(o, std::chrono::seconds(60));
  };
  struct Case {
    const char* name;
    std::string database;
    std::string line_part;
  };
  const Case cases[] = {
      {"refused login", refused,
       "connect failed: Access denied for user '" + std::string(kUser) + "'@'%' to database " +
           quoted + " [1044]\n"},
      {"refused select", bare,
       "today's select failed: Table '" + bare + ".meterdatahour' doesn't exist [1146]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const gdtest::ServiceResult r = check(c.database);
    EXPECT_TRUE(r.exited && r.status == 1) << r.err;
    EXPECT_NE(r.err.find(c.line_part), std::string::npos) << r.err;
  }
  gdtest::admin_sql("DROP DATABASE `" + refused + "`; DROP DATABASE `" + bare + "`");
}

}  // namespace
}  // namespace group_days
