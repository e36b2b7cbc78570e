// Connections left idle across a server restart: the server closed them,
// so the next select drops both before it goes out and opens a new one;
// nothing fails and nothing is sent twice.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"
#include "pool_probe.h"

namespace {

using mysqldb::db_settings;
using mysqldb::describe;
using mysqldb::fetch_all;
using mysqldb::Row;

TEST(Restart, IdleConnectionsAreDroppedBeforeTheNextSelect) {
  std::string user = mysqldb::native_user("gdc_restart", "pw");
  std::string table = mysqldb::unique_name("gdc_rs");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (id INT PRIMARY KEY, v INT);" +
                    "INSERT INTO gd_test." + table + " VALUES (1, 0), (2, 0)");
  mysql::Pool pool(db_settings(user, "pw"));
  {
    // Two idle connections: one from the select, one from the update.
    auto rows = pool.query("SELECT id FROM " + table + " ORDER BY id");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    ASSERT_TRUE(rows->next());
    auto n = pool.exec("UPDATE " + table + " SET v = 0 WHERE id = 1");
    ASSERT_TRUE(n.has_value()) << describe(n.error());
  }
  ASSERT_EQ(gdtest::idle_count(pool), 2u);

  gdtest::restart_db();
  mysqldb::LogSince log;  // the restarted server numbers threads anew
  std::string bump = "UPDATE " + table + " SET v = v + 1";

  mysqldb::StderrCapture err;
  auto rows = fetch_all(pool, "SELECT id FROM " + table + " ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << describe(rows.error());
  EXPECT_EQ(*rows, (std::vector<Row>{{"1"}, {"2"}}));
  EXPECT_EQ(gdtest::idle_count(pool), 1u) << "a connection from before the restart kept";
  auto n = pool.exec(bump);
  ASSERT_TRUE(n.has_value()) << describe(n.error());
  EXPECT_EQ(*n, 2u);
  EXPECT_EQ(gdtest::admin_sql("SELECT SUM(v) FROM gd_test." + table), "2\n");
  EXPECT_EQ(log.connects_of(user).size(), 1u);
  EXPECT_EQ(err.client_lines().size(), 0u) << err.text();
}

}  // namespace
