// How the pool uses its connections, as the server sees it: logins, the
// statements on each connection, reuse, the idle limit.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"
#include "pool_probe.h"

namespace {

using mysqldb::db_settings;
using mysqldb::describe;
using mysqldb::fetch_all;
using mysqldb::LogEntry;
using mysqldb::Row;

std::string make_table(const std::string& stem, int rows) {
  std::string table = mysqldb::unique_name(stem);
  gdtest::admin_sql("CREATE TABLE gd_test." + table +
                    " (id INT PRIMARY KEY, v INT NOT NULL DEFAULT 0, pad VARCHAR(300));"
                    "INSERT INTO gd_test." +
                    table + " (id, pad) SELECT seq, REPEAT('p', 200) FROM gd_test.seq_1_to_" +
                    std::to_string(rows));
  return table;
}

// One round as the service does it: a select, and for each of its rows an
// update sent while the result is still open. Gives the statements in the
// order sent, or a failure text.
std::string select_and_update(mysql::Pool& pool, const std::string& table, int add,
                              std::vector<std::string>& sent,
                              std::optional<mysql::Rows>* keep = nullptr) {
  std::string select = "SELECT id FROM " + table + " ORDER BY id";
  auto rows = pool.query(select);
  if (!rows) return "select: " + describe(rows.error());
  sent.push_back(select);
  int seen = 0;
  while (rows->next()) {
    ++seen;
    if (rows->row().size() != 1 || !rows->row()[0]) return "bad row";
    std::string id(rows->row()[0].value_or(""));
    if (id != std::to_string(seen)) return "row " + std::to_string(seen) + " was " + id;
    std::string update = "UPDATE " + table;
    update += " SET v = v + " + std::to_string(add);
    update += " WHERE id = " + id;
    auto n = pool.exec(update);
    if (!n) return "update " + id + ": " + describe(n.error());
    if (*n != 1) return "update " + id + " changed " + std::to_string(*n);
    sent.push_back(update);
  }
  if (rows->error()) return "rows: " + describe(rows->error());
  if (keep != nullptr) {
    *keep = std::move(*rows);  // ended but not closed yet
  } else {
    rows->close();
  }
  return std::to_string(seen);
}

TEST(Pool, ConstructionSendsNothing) {
  std::string user = mysqldb::native_user("gdc_lazy", "pw");
  mysqldb::LogSince log;
  // The pool has no thread: what its construction sends is sent once it
  // returns, and the server logs a login before it answers it.
  mysql::Pool pool(db_settings(user, "pw"));
  EXPECT_TRUE(log.connects_of(user).empty());
  EXPECT_EQ(gdtest::idle_count(pool), 0u);
}

// Rows keep coming while updates run on a second connection; the server
// sees exactly one "SET NAMES utf8" first on each connection and then only
// the statements the caller sent.
TEST(Pool, SelectWhileUpdatingOnASecondConnection) {
  constexpr int kRows = 2000;  // well beyond what the socket buffers hold
  std::string user = mysqldb::native_user("gdc_overlap", "pw");
  std::string table = make_table("gdc_ov", kRows);
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  std::vector<std::string> sent;
  ASSERT_EQ(select_and_update(pool, table, 3, sent), std::to_string(kRows));
  EXPECT_EQ(gdtest::admin_sql("SELECT COUNT(*) FROM gd_test." + table + " WHERE v = 3"),
            std::to_string(kRows) + "\n");
  EXPECT_EQ(gdtest::idle_count(pool), 2u);

  auto threads = log.connects_of(user);
  ASSERT_EQ(threads.size(), 2u);
  std::vector<std::string> seen;
  for (std::uint64_t t : threads) {
    SCOPED_TRACE("thread " + std::to_string(t));
    std::vector<std::string> queries;
    for (const LogEntry& e : log.of_thread(t)) {
      if (e.command == "Query") queries.push_back(e.argument);
    }
    ASSERT_FALSE(queries.empty());
    EXPECT_EQ(queries.front(), "SET NAMES utf8");
    queries.erase(queries.begin());
    for (const std::string& q : queries) EXPECT_NE(q, "SET NAMES utf8");
    seen.insert(seen.end(), queries.begin(), queries.end());
  }
  // The select went over the first connection, every update over the second.
  EXPECT_EQ(seen, sent);
}

// Several rounds, each result left unclosed until the next round is done:
// its connection went back when its last row was read, so two logins serve
// everything.
TEST(Pool, TwoLoginsServeRepeatedRounds) {
  std::string user = mysqldb::native_user("gdc_reuse", "pw");
  std::string table = make_table("gdc_re", 50);
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  std::vector<std::string> sent;
  std::optional<mysql::Rows> previous;
  for (int round = 1; round <= 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::optional<mysql::Rows> current;
    ASSERT_EQ(select_and_update(pool, table, 1, sent, &current), "50");
    previous = std::move(current);
    auto empty = fetch_all(pool, "SELECT id FROM " + table + " WHERE id < 0");
    ASSERT_TRUE(empty.has_value()) << describe(empty.error());
    auto alone = pool.exec("UPDATE " + table + " SET v = v WHERE id = 1");
    ASSERT_TRUE(alone.has_value()) << describe(alone.error());
  }
  previous.reset();
  EXPECT_EQ(gdtest::admin_sql("SELECT MIN(v), MAX(v) FROM gd_test." + table), "4\t4\n");
  EXPECT_EQ(log.connects_of(user).size(), 2u);
  EXPECT_EQ(gdtest::idle_count(pool), 2u);
}

// A server that says it is not ready (as a Galera node cut off from its
// cluster does) is left: the connection that heard it and the idle ones to
// the same address are given up, and the next statement logs in anew.
TEST(Pool, NodeNotReadyGivesUpItsConnections) {
  std::string user = mysqldb::native_user("gdc_notready", "pw");
  std::string table = make_table("gdc_nr", 3);
  gdtest::admin_sql("CREATE TRIGGER gd_test." + table + "_refuse BEFORE UPDATE ON gd_test." +
                    table +
                    " FOR EACH ROW SIGNAL SQLSTATE '08S01' SET MYSQL_ERRNO = 1047,"
                    " MESSAGE_TEXT = 'WSREP has not yet prepared node for application use'");
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  {
    // Two connections, both idle afterwards.
    auto held = pool.query("SELECT id FROM " + table);
    ASSERT_TRUE(held.has_value()) << describe(held.error());
    auto other = fetch_all(pool, "SELECT id FROM " + table);
    ASSERT_TRUE(other.has_value()) << describe(other.error());
    held->close();
  }
  ASSERT_EQ(gdtest::idle_count(pool), 2u);
  ASSERT_EQ(log.connects_of(user).size(), 2u);
  auto refused = pool.exec("UPDATE " + table + " SET v = 1 WHERE id = 1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().server_code, 1047);
  EXPECT_FALSE(mysql::server_gone(refused.error())) << "the server answered in good order";
  auto after = fetch_all(pool, "SELECT id FROM " + table);
  ASSERT_TRUE(after.has_value()) << describe(after.error());
  EXPECT_EQ(log.connects_of(user).size(), 3u) << "an idle connection to the node was used again";
}

TEST(Pool, MovedPoolKeepsItsIdleConnection) {
  std::string user = mysqldb::native_user("gdc_moved", "pw");
  mysqldb::LogSince log;
  mysql::Pool first(db_settings(user, "pw"));
  auto before = fetch_all(first, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(before.has_value()) << describe(before.error());
  mysql::Pool second(std::move(first));
  EXPECT_EQ(gdtest::idle_count(second), 1u);
  auto after = fetch_all(second, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(after.has_value()) << describe(after.error());
  EXPECT_EQ(*after, *before);
  mysql::Pool third(db_settings(user, "pw"));
  third = std::move(second);
  auto last = fetch_all(third, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(last.has_value()) << describe(last.error());
  EXPECT_EQ(*last, *before);
  EXPECT_EQ(log.connects_of(user).size(), 1u);
}

std::uint64_t connection_id(mysql::Rows& rows) {
  if (!rows.next() || rows.row().empty() || !rows.row()[0]) return 0;
  return std::stoull(std::string(rows.row()[0].value_or("")));
}

bool has_quit(const mysqldb::LogSince& log, std::uint64_t thread) {
  for (const LogEntry& e : log.of_thread(thread)) {
    if (e.command == "Quit") return true;
  }
  return false;
}

// A result kept after its pool has gone still reads its rows; its
// connection then has nowhere to go back to and is closed with a quit.
TEST(Pool, ResultOutlivesItsPool) {
  std::string user = mysqldb::native_user("gdc_outlive", "pw");
  mysqldb::LogSince log;
  std::optional<mysql::Rows> kept;
  std::uint64_t id = 0;
  {
    mysql::Pool pool(db_settings(user, "pw"));
    auto r = pool.query("SELECT CONNECTION_ID(), seq FROM seq_1_to_3");
    ASSERT_TRUE(r.has_value()) << describe(r.error());
    kept = std::move(*r);
    id = connection_id(*kept);
    ASSERT_NE(id, 0u);
  }
  EXPECT_FALSE(has_quit(log, id));
  std::vector<std::string> rest;
  while (kept->next()) rest.emplace_back(kept->row()[1].value_or("NULL"));
  EXPECT_FALSE(kept->error().has_value()) << describe(kept->error());
  EXPECT_EQ(rest, (std::vector<std::string>{"2", "3"}));
  EXPECT_TRUE(mysqldb::eventually([&] { return has_quit(log, id); }))
      << "no Quit for the connection of the result";
  kept.reset();
  EXPECT_EQ(log.connects_of(user).size(), 1u);
}

// Three results open at once need three connections; handed back, two stay
// idle and the third is closed with a quit. The one idle longest is used
// first.
TEST(Pool, KeepsAtMostTwoIdle) {
  std::string user = mysqldb::native_user("gdc_idle", "pw");
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  std::vector<mysql::Rows> open;
  std::vector<std::uint64_t> ids;
  for (int i = 0; i < 3; ++i) {
    // Two rows, so reading the first leaves the result open.
    auto r = pool.query("SELECT CONNECTION_ID() FROM seq_1_to_2");
    ASSERT_TRUE(r.has_value()) << describe(r.error());
    open.push_back(std::move(*r));
    ids.push_back(connection_id(open.back()));
    ASSERT_NE(ids.back(), 0u);
  }
  ASSERT_NE(ids[0], ids[1]);
  ASSERT_NE(ids[1], ids[2]);
  ASSERT_NE(ids[0], ids[2]);
  EXPECT_EQ(gdtest::idle_count(pool), 0u);
  for (mysql::Rows& r : open) r.close();
  EXPECT_EQ(gdtest::idle_count(pool), 2u);

  EXPECT_TRUE(mysqldb::eventually([&] { return has_quit(log, ids[2]); }))
      << "no Quit for the third connection";
  EXPECT_FALSE(has_quit(log, ids[0]));
  EXPECT_FALSE(has_quit(log, ids[1]));

  // Oldest idle first, then the other.
  auto first = fetch_all(pool, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(first.has_value()) << describe(first.error());
  EXPECT_EQ(*first, (std::vector<Row>{{std::to_string(ids[0])}}));
  auto held = pool.query("SELECT CONNECTION_ID() FROM seq_1_to_2");
  ASSERT_TRUE(held.has_value()) << describe(held.error());
  auto second = fetch_all(pool, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(second.has_value()) << describe(second.error());
  EXPECT_EQ(*second, (std::vector<Row>{{std::to_string(ids[0])}}));
  EXPECT_EQ(connection_id(*held), ids[1]);
  EXPECT_EQ(log.connects_of(user).size(), 3u);
}

}  // namespace
