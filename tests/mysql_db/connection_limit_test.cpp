// The server's connection limit met at login, on the server of the cases
// that change their server (tests/mysql_db/CMakeLists.txt): the case lowers
// max_connections to a few slots, which another suite's connections would
// take and leave too few for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"

namespace {

using mysql::ErrorKind;
using mysqldb::db_settings;
using mysqldb::describe;
using mysqldb::fetch_all;

// One value of the server's global status, as `pool` reads it.
std::string global_status(mysql::Pool& pool, const std::string& name) {
  auto rows = fetch_all(pool, "SHOW GLOBAL STATUS LIKE '" + name + "'");
  if (!rows || rows->size() != 1 || (*rows)[0].size() != 2) return "?";
  return (*rows)[0][1].value_or("?");
}

TEST(Login, TooManyConnectionsRefused) {
  std::string holder = mysqldb::native_user("gdc_holder", "pw");
  std::string user = mysqldb::native_user("gdc_late", "pw");
  mysql::Pool late(db_settings(user, "pw"));
  {
    mysqldb::GlobalSetting limit("max_connections", "1");
    mysql::Pool held(db_settings(holder, "pw"));
    // The admin shell's connections end on the server after the shell has
    // gone: the slots are counted once only held's own is left.
    std::string connected;
    ASSERT_TRUE(mysqldb::eventually([&] {
      connected = global_status(held, "Threads_connected");
      return connected == "1";
    })) << "connections besides the holder's: "
        << connected;
    auto max = fetch_all(held, "SELECT @@GLOBAL.max_connections");
    ASSERT_TRUE(max.has_value()) << describe(max.error());
    const int slots =
        std::stoi(max->at(0).at(0).value_or("0"));  // the server may raise a too-small limit
    ASSERT_GT(slots, 0);
    // Each unread result keeps its own connection.
    std::vector<mysql::Rows> open;
    for (int i = 0; i < slots; ++i) {
      auto r = held.query("SELECT seq FROM seq_1_to_2");
      ASSERT_TRUE(r.has_value()) << "connection " << i << ": " << describe(r.error());
      open.push_back(std::move(*r));
    }
    mysqldb::StderrCapture err;
    auto rows = late.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "got a connection beyond max_connections";
    EXPECT_EQ(rows.error().kind, ErrorKind::server) << describe(rows.error());
    EXPECT_EQ(rows.error().server_code, 1040) << describe(rows.error());
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
  }
  // The refusal left the pool itself unharmed.
  auto rows = fetch_all(late, "SELECT 1");
  EXPECT_TRUE(rows.has_value()) << describe(rows.error());
}

}  // namespace
