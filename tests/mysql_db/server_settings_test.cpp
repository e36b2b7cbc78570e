// Cases that change their server's global settings, and so run on a server
// of their own (tests/mysql_db/CMakeLists.txt): a setting changed on the
// shared server would reach every login and statement of the suites beside.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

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

// A server that fails the connection right after the login (here through
// a failing init_connect) answers "SET NAMES utf8" with an error.
TEST(Login, RejectedSetNamesFailsTheLogin) {
  std::string user = mysqldb::native_user("gdc_initc", "pw");
  mysql::Pool pool(db_settings(user, "pw"));
  {
    mysqldb::GlobalSetting init("init_connect", "'SELECT gdc_no_such_column'");
    mysqldb::LogSince log;
    mysqldb::StderrCapture err;
    auto rows = pool.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "the statement ran";
    EXPECT_EQ(rows.error().kind, ErrorKind::server) << describe(rows.error());
    EXPECT_EQ(rows.error().server_code, 1184) << describe(rows.error());
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
    EXPECT_EQ(gdtest::idle_count(pool), 0u);
    EXPECT_EQ(log.connects_of(user).size(), 1u) << "the failed login was repeated";
  }
  auto rows = fetch_all(pool, "SELECT 1");
  EXPECT_TRUE(rows.has_value()) << describe(rows.error());
}

TEST(Login, SecureTransportRequiredRefuses) {
  std::string user = mysqldb::native_user("gdc_tls", "pw");
  {
    mysqldb::GlobalSetting tls("require_secure_transport", "ON");
    mysql::Pool pool(db_settings(user, "pw"));
    mysqldb::StderrCapture err;
    auto rows = pool.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "logged in over plain TCP";
    EXPECT_EQ(rows.error().kind, ErrorKind::server) << describe(rows.error());
    EXPECT_NE(rows.error().server_code, 0);
    EXPECT_FALSE(rows.error().message.empty());
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
  }
  // The same account gets in once plain connections are allowed again.
  mysql::Pool pool(db_settings(user, "pw"));
  auto rows = fetch_all(pool, "SELECT 1");
  EXPECT_TRUE(rows.has_value()) << describe(rows.error());
}

// A row longer than one protocol packet arrives in pieces, the last piece
// possibly empty.
TEST(Values, RowsLongerThanOnePacket) {
  mysqldb::GlobalSetting packet("max_allowed_packet", "67108864");
  std::string user = mysqldb::native_user("gdc_long", "pw");
  mysql::Pool pool(db_settings(user, "pw"));
  struct Long {
    const char* name;
    std::size_t length;
  };
  // The row is a 4-byte length prefix, the text, then 2 bytes for 'T'.
  const Long cases[] = {
      {"fills the first packet exactly", 0xffffff - 4 - 2},
      {"one byte into the second", 0xffffff - 4 - 2 + 1},
      {"three packets", 40'000'000},
  };
  for (const Long& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = fetch_all(pool, "SELECT REPEAT('w', " + std::to_string(c.length) + "), 'T'");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    ASSERT_EQ(rows->size(), 1u);
    ASSERT_EQ((*rows)[0].size(), 2u);
    ASSERT_TRUE((*rows)[0][0].has_value());
    std::string text = (*rows)[0][0].value_or("");
    EXPECT_EQ(text.size(), c.length);
    EXPECT_EQ(text.find_first_not_of('w'), std::string::npos);
    EXPECT_EQ((*rows)[0][1], "T");
  }
  // And the connection is still in step afterwards.
  auto after = fetch_all(pool, "SELECT 'after'");
  ASSERT_TRUE(after.has_value()) << describe(after.error());
  EXPECT_EQ(*after, (std::vector<Row>{{"after"}}));
}

// A server asking for a local file gets none of it.
TEST(Statements, LocalFileRequestSendsNothing) {
  std::string user = mysqldb::native_user("gdc_infile", "pw");
  gdtest::admin_sql("GRANT FILE ON *.* TO " + mysqldb::sql_literal(user) + "@'%'");
  std::string table = mysqldb::unique_name("gdc_inf");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (a INT, b VARCHAR(20))");
  char path[] = "/tmp/gdc-infile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(mysqldb::rewrite_file(path, "1\tsecret\n2\tsecret\n"));
  (void)close(fd);
  mysqldb::GlobalSetting local("local_infile", "ON");
  mysql::Pool pool(db_settings(user, "pw"));
  auto r = pool.exec(std::string("LOAD DATA LOCAL INFILE '") + path + "' INTO TABLE " + table);
  SCOPED_TRACE(r ? "load gave " + std::to_string(*r) : "load failed: " + describe(r.error()));
  (void)unlink(path);
  EXPECT_EQ(gdtest::admin_sql("SELECT COUNT(*) FROM gd_test." + table), "0\n")
      << "the file reached the server";
  auto next = fetch_all(pool, "SELECT 'next'");
  ASSERT_TRUE(next.has_value()) << describe(next.error());
  EXPECT_EQ(*next, (std::vector<Row>{{"next"}}));
}

// A lock held by another session makes the update time out at the server;
// that is the statement's error, not the connection's.
TEST(Statements, LockWaitTimeoutLeavesTheConnectionUsable) {
  std::string table = mysqldb::unique_name("gdc_lock");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (id INT PRIMARY KEY, v INT);" +
                    "INSERT INTO gd_test." + table + " VALUES (1, 0)");
  mysqldb::GlobalSetting wait("innodb_lock_wait_timeout", "1");
  std::string holder = mysqldb::native_user("gdc_lockh", "pw");
  std::string user = mysqldb::native_user("gdc_lockw", "pw");
  mysql::Pool holding(db_settings(holder, "pw"));
  // One connection only, so the transaction stays on the idle one.
  ASSERT_TRUE(holding.exec("BEGIN").has_value());
  ASSERT_TRUE(holding.exec("UPDATE " + table + " SET v = 1 WHERE id = 1").has_value());
  ASSERT_EQ(gdtest::idle_count(holding), 1u);

  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  auto n = pool.exec("UPDATE " + table + " SET v = 2 WHERE id = 1");
  ASSERT_FALSE(n.has_value()) << "updated a locked row";
  EXPECT_EQ(n.error().kind, ErrorKind::server) << describe(n.error());
  EXPECT_EQ(n.error().server_code, 1205) << describe(n.error());

  ASSERT_TRUE(holding.exec("ROLLBACK").has_value());
  auto again = pool.exec("UPDATE " + table + " SET v = 2 WHERE id = 1");
  ASSERT_TRUE(again.has_value()) << describe(again.error());
  EXPECT_EQ(*again, 1u);
  EXPECT_EQ(log.connects_of(user).size(), 1u);
}

}  // namespace
