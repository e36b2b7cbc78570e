// Logging in to the fixture server: accepted and refused accounts, the
// authentication methods the client refuses, and server-side refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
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

struct Account {
  const char* name;
  const char* user_stem;
  const char* password;
};

// The texts reach the server whole: nothing trimmed, nothing re-encoded.
const Account kAccounts[] = {
    {"plain password", "gdc_plain", "gd-pw-1"},
    {"empty password", "gdc_empty", ""},
    {"blanks kept", "gdc_blanks", "  two  words  "},
    {"non-ASCII password", "gdc_utf", "p\xC3\xA4sswort\xE2\x82\xAC"},
    {"quotes and backslash", "gdc_quotes", "it's \"q\" \\ ;"},
    {"non-ASCII user name", "gdc_\xC3\xBC ser", "pw"},
};

TEST(Login, NativePasswordAccountsLogIn) {
  for (const Account& a : kAccounts) {
    SCOPED_TRACE(a.name);
    std::string user = mysqldb::native_user(a.user_stem, a.password);
    mysql::Pool pool(db_settings(user, a.password));
    auto rows = fetch_all(pool, "SELECT CURRENT_USER(), DATABASE()");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], (Row{user + "@%", gdtest::test_db().database}));
  }
}

struct Refusal {
  const char* name;
  std::string user;
  std::string password;  // the one sent
  std::string database;
  std::vector<std::uint16_t> codes;  // any of these
  const char* message_part;
};

TEST(Login, RefusalsCarryTheServerError) {
  std::string user = mysqldb::native_user("gdc_refused", "right-pw");
  std::string other_db = mysqldb::unique_name("gdc_otherdb");
  gdtest::admin_sql("CREATE DATABASE " + other_db);
  const gdtest::TestDb& db = gdtest::test_db();
  const Refusal cases[] = {
      {"wrong password", user, "wrong-pw", db.database, {1045}, "Access denied for user"},
      // For a user it does not know, MariaDB plays an authentication method
      // picked from the name among those its accounts use, so the refusal is
      // 1045 or, when it picked unix_socket (root's), 1698. The accounts of
      // other methods are dropped by the tests that make them (MethodUser).
      {"unknown user",
       mysqldb::unique_name("gdc_nobody"),
       "right-pw",
       db.database,
       {1045, 1698},
       "Access denied for user"},
      {"no access to the database", user, "right-pw", other_db, {1044}, "to database"},
      {"unknown database without rights", user, "right-pw", "gdc_nosuchdb", {1044}, "to database"},
      {"unknown database", db.user, db.password, "gdc_nosuchdb", {1049}, "Unknown database"},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    mysqldb::LogSince log;
    mysql::Settings s = db_settings(c.user, c.password);
    s.database = c.database;
    mysql::Pool pool(s);
    mysqldb::StderrCapture err;
    auto rows = pool.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "logged in";
    EXPECT_EQ(rows.error().kind, ErrorKind::server) << describe(rows.error());
    EXPECT_NE(std::find(c.codes.begin(), c.codes.end(), rows.error().server_code), c.codes.end())
        << describe(rows.error());
    EXPECT_NE(rows.error().message.find(c.message_part), std::string::npos)
        << describe(rows.error());
    EXPECT_EQ(rows.error().message.find(c.password), std::string::npos) << "password in message";
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
    // One attempt only: a refused login is not repeated.
    EXPECT_EQ(log.connects_of(c.user).size(), 1u);
    EXPECT_EQ(gdtest::idle_count(pool), 0u);
  }
}

TEST(Login, EmptyDatabaseSelectsNone) {
  std::string user = mysqldb::native_user("gdc_nodb", "pw");
  std::string table = mysqldb::unique_name("gdc_t");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (id INT PRIMARY KEY, v INT); INSERT INTO " +
                    "gd_test." + table + " VALUES (1, 10), (2, 20)");
  mysqldb::LogSince log;
  mysql::Settings s = db_settings(user, "pw");
  s.database = "";
  mysql::Pool pool(s);

  auto current = fetch_all(pool, "SELECT DATABASE()");
  ASSERT_TRUE(current.has_value()) << describe(current.error());
  EXPECT_EQ(*current, (std::vector<Row>{{std::nullopt}}));

  auto q = pool.query("SELECT v FROM " + table);
  ASSERT_FALSE(q.has_value());
  EXPECT_EQ(q.error().kind, ErrorKind::server);
  EXPECT_EQ(q.error().server_code, 1046);
  EXPECT_EQ(q.error().message, "No database selected");

  auto e = pool.exec("UPDATE " + table + " SET v = 0");
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().server_code, 1046) << describe(e.error());

  auto qualified = fetch_all(pool, "SELECT SUM(v) FROM gd_test." + table);
  ASSERT_TRUE(qualified.has_value()) << describe(qualified.error());
  EXPECT_EQ(*qualified, (std::vector<Row>{{"30"}}));

  // Named no database at login: "on " is followed directly by " using".
  auto entries = log.entries();
  auto connect = std::find_if(entries.begin(), entries.end(), [&](const mysqldb::LogEntry& x) {
    return x.command == "Connect" && x.argument.starts_with(user + "@");
  });
  ASSERT_NE(connect, entries.end());
  EXPECT_EQ(connect->argument, user + "@127.0.0.1 on  using TCP/IP");
  EXPECT_EQ(log.connects_of(user).size(), 1u) << "a server error dropped the connection";
}

struct RefusedMethod {
  const char* name;
  std::string auth;       // CREATE USER clause
  std::string line;       // expected client line from its place mark on; empty: no line
  bool old_auth_allowed;  // else the server refuses old hashes before switching
};

TEST(Login, RefusedAuthenticationMethods) {
  std::string old_hash = gdtest::admin_sql("SELECT OLD_PASSWORD('pw')");
  while (!old_hash.empty() && old_hash.back() == '\n') old_hash.pop_back();
  ASSERT_EQ(old_hash.size(), 16u) << old_hash;
  const RefusedMethod cases[] = {
      // The server switches to a method the client knows and refuses.
      {"mysql_old_password", "IDENTIFIED VIA mysql_old_password USING '" + old_hash + "'", "",
       true},
      // The server switches to a method the client does not know.
      {"ed25519", "IDENTIFIED VIA ed25519 USING PASSWORD('pw')",
       "login: unknown auth plugin:client_ed25519", false},
  };
  for (const RefusedMethod& c : cases) {
    SCOPED_TRACE(c.name);
    mysqldb::MethodUser account("gdc_method", c.auth);
    const std::string& user = account.name();
    std::optional<mysqldb::GlobalSetting> old_auth;
    if (c.old_auth_allowed) old_auth.emplace("secure_auth", "OFF");
    mysql::Pool pool(db_settings(user, "pw"));
    mysqldb::StderrCapture err;
    auto rows = pool.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "logged in with a refused method";
    EXPECT_EQ(rows.error().kind, ErrorKind::auth) << describe(rows.error());
    auto lines = err.client_lines();
    if (c.line.empty()) {
      EXPECT_TRUE(lines.empty()) << err.text();
    } else {
      ASSERT_EQ(lines.size(), 1u) << err.text();
      EXPECT_EQ(mysqldb::marked_text(lines[0]), c.line) << lines[0];
    }
  }
}

}  // namespace
