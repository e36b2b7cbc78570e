// Connections left idle across a server restart: each fails its first
// statement once, nothing is repeated, then new connections take over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"
#include "pool_probe.h"

namespace {

using mysql::ErrorKind;
using mysqldb::db_settings;
using mysqldb::describe;
using mysqldb::fetch_all;
using mysqldb::Row;

TEST(Restart, IdleConnectionsFailOnceThenRecover) {
  std::string user = mysqldb::native_user("gdc_restart", "pw");
  std::string table = mysqldb::unique_name("gdc_rs");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (id INT PRIMARY KEY, v INT);" +
                    "INSERT INTO gd_test." + table + " VALUES (1, 0), (2, 0)");
  mysql::Pool pool(db_settings(user, "pw"));
  {
    // Two idle connections: one from the select, one from the update.
    auto rows = pool.query("SELECT id FROM " + table + " ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    // Reading one of the two rows leaves the result open, so its connection is still taken and the
    // update below has to log in on another.
    ASSERT_TRUE(rows->next());
    auto n = pool.exec("UPDATE " + table + " SET v = 0 WHERE id = 1");
    ASSERT_TRUE(n.has_value()) << describe(n.error());
  }
  // The open result went out of scope with the block above and gave its connection back, which
  // makes the second idle one.
  ASSERT_EQ(gdtest::idle_count(pool), 2u);

  gdtest::restart_db();
  mysqldb::LogSince log;  // the restarted server numbers threads anew
  std::string bump = "UPDATE " + table + " SET v = v + 1";

  // Started before the first failing statement, so that one capture holds the lines of both
  // failures and shows later that recovery adds none.
  mysqldb::StderrCapture err;
  auto first = pool.query("SELECT id FROM " + table);
  ASSERT_FALSE(first.has_value()) << "a connection from before the restart still worked";
  EXPECT_EQ(first.error().kind, ErrorKind::io) << describe(first.error());
  EXPECT_TRUE(log.connects_of(user).empty()) << "the failed statement was repeated";

  // The failed select used up one of the two stale connections, so this update meets the other and
  // not a fresh login.
  auto second = pool.exec(bump);
  ASSERT_FALSE(second.has_value()) << "a connection from before the restart still worked";
  EXPECT_EQ(second.error().kind, ErrorKind::io) << describe(second.error());
  EXPECT_TRUE(log.connects_of(user).empty()) << "the failed statement was repeated";

  auto lines = err.client_lines();
  // Must stop the test on a mismatch: the loop below indexes the two marks by line number.
  ASSERT_EQ(lines.size(), 2u) << err.text();
  // The select's line, then the update's.
  const char* const marks[] = {"query: ", "exec: "};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    const std::string marked = mysqldb::marked_text(lines[i]);
    EXPECT_TRUE(marked.starts_with(marks[i]) && gdtest::closed_connection_text(marked));
  }
  // Both rows start at 0, so an update that had run would give 2 here.
  EXPECT_EQ(gdtest::admin_sql("SELECT SUM(v) FROM gd_test." + table), "0\n")
      << "a failed update ran after all";

  // No stale connection is left, so this statement logs in. It changes both rows, and the sum of 2
  // below shows that the increment was applied exactly once across the failed and the good
  // attempt.
  auto third = pool.exec(bump);
  ASSERT_TRUE(third.has_value()) << describe(third.error());
  EXPECT_EQ(*third, 2u);
  auto rows = fetch_all(pool, "SELECT SUM(v) FROM " + table);
  ASSERT_TRUE(rows.has_value()) << describe(rows.error());
  EXPECT_EQ(*rows, (std::vector<Row>{{"2"}}));
  // The update's connection went idle and served the sum as well, hence a single login since the
  // restart.
  EXPECT_EQ(log.connects_of(user).size(), 1u);
  EXPECT_EQ(err.client_lines().size(), 2u) << err.text();
}

}  // namespace
