// What the service does, the same against every server it meets: the
// host's MariaDB, MySQL 9.7 and MariaDB 11.8 (ctest runs these cases once
// for each; see CMakeLists.txt). Each server is this suite's own.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "day_pass.h"
#include "db.h"
#include "mark_count.h"
#include "meter_db.h"
#include "mysql_client.h"

namespace group_days {
namespace {

constexpr localdate::Date kDate{2031, 5, 6};
const PassDates kOnDate{kDate, kDate};
const char* const kUser = "gd_servers_user";
const char* const kPassword = "servers-pw-41c9";

using gdtest::count_mark;
using gdtest::g_marks;

// The SQL mode without ONLY_FULL_GROUP_BY, the others in their order.
std::string without_full_group_by(const std::string& mode) {
  std::string out;
  std::stringstream words(mode);
  for (std::string w; std::getline(words, w, ',');) {
    if (w == "ONLY_FULL_GROUP_BY") continue;
    if (!out.empty()) out += ',';
    out += w;
  }
  return out;
}

class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdtest::test_db().skip.empty()) GTEST_SKIP() << gdtest::test_db().skip;
  }

  static bool mysql() { return gdtest::test_db().product == "mysql"; }

  // Three meters of two parameters, hours 1 to 3, each pair with a day row
  // of source 3 and one of source 5; and rows the pass must leave alone.
  static void make_table(const std::string& db) {
    gdtest::create_meter_db(db, gdtest::ColumnType::integer);
    std::vector<gdtest::MeterRow> rows;
    const std::string y = std::to_string(kDate.year), m = std::to_string(kDate.month),
                      d = std::to_string(kDate.day);
    for (int meter = 1; meter <= 3; ++meter) {
      for (int param = 1; param <= 2; ++param) {
        const std::string me = std::to_string(meter), pa = std::to_string(param);
        for (int hour = 1; hour <= 3; ++hour) {
          rows.push_back({"NULL", me, std::to_string(meter * 100 + param * 10 + hour), pa, y, m, d,
                          std::to_string(hour), "3"});
        }
        rows.push_back({"NULL", me, "7", pa, y, m, d, "4", "4"});  // another source
        rows.push_back({"NULL", me, "-1", pa, y, m, d, "0", "3"});
        rows.push_back({"NULL", me, "-1", pa, y, m, d, "0", "5"});
      }
    }
    gdtest::insert_rows(db, rows);
    gdtest::create_grouper(kUser, kPassword, db);
  }

  static mysql::Settings settings(const std::string& db) {
    return gdtest::client_settings(kUser, kPassword, {.database = db});
  }

  // Rows the server delivers to a first pass, counted in a session of the
  // admin's with the same mode as the service's.
  static std::size_t delivered(const std::string& db) {
    const std::string mode = without_full_group_by(gdtest::admin_value("SELECT @@GLOBAL.sql_mode"));
    const gdtest::AdminOn session(gdtest::test_db().socket,
                                  "SET SESSION sql_mode = '" + mode + "'; ");
    return gdtest::delivered_rows(db, gdtest::select_text(kDate, 0));
  }
};

// A stock MySQL refuses the pass's select under ONLY_FULL_GROUP_BY (1055);
// on a MariaDB only its operator sets it. The service takes that one mode
// out of its own sessions and keeps the others: on MySQL its first pass
// copies, on a MariaDB its first select on a connection may fail, no more.
TEST_F(Servers, ThePassCopiesUnderTheServersSqlMode) {
  const std::string db = "gd_servers_pass";
  make_table(db);
  std::optional<gdtest::GlobalSetting> operators_mode;
  if (!mysql())
    operators_mode.emplace("sql_mode", "CONCAT(@@GLOBAL.sql_mode, ',ONLY_FULL_GROUP_BY')");
  const std::string mode = gdtest::admin_value("SELECT @@GLOBAL.sql_mode");
  ASSERT_NE(mode.find("ONLY_FULL_GROUP_BY"), std::string::npos) << mode;

  mysql::Pool pool(settings(db));
  PassMemory memory;
  const PassMode marks{true, &count_mark};
  g_marks = 0;
  PassOutcome first = run_day_pass_on(pool, memory, kOnDate, marks);
  if (!mysql() && first.stop == PassStop::select_failed) {
    const mysql::Error e = first.error.value_or(mysql::Error{});
    EXPECT_EQ(e.server_code, 1055) << e.message;
    EXPECT_EQ(g_marks, 0U);
    first = run_day_pass_on(pool, memory, kOnDate, marks);
  }
  ASSERT_EQ(first.stop, PassStop::none) << first.error.value_or(mysql::Error{}).message;
  EXPECT_EQ(first.updates_failed, 0U);
  EXPECT_EQ(first.accepted, 18U);
  EXPECT_EQ(first.delivered, delivered(db));
  EXPECT_EQ(g_marks, first.delivered);
  EXPECT_EQ(gdtest::stale_day_rows(db, kDate), 0);
  EXPECT_EQ(gdtest::admin_sql("SELECT COUNT(*) FROM " + db +
                              ".meterdatahour WHERE hour = 0 AND value = -1"),
            "0\n");

  // The sessions' other modes are the server's. On a MariaDB only a
  // connection whose select was refused changed its mode.
  auto rows = pool.query("SELECT @@SESSION.sql_mode");
  ASSERT_TRUE(rows.has_value()) << rows.error().message;
  ASSERT_TRUE(rows->next());
  const std::string session(rows->row()[0].value_or("NULL"));
  if (mysql() || session != mode) {
    EXPECT_EQ(session, without_full_group_by(mode));
  }
}

}  // namespace
}  // namespace group_days
