// What queries and statements give back: values as the server's text,
// rows that end in an error, closing unread results, statement errors.
#include <gtest/gtest.h>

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

// One SQL expression and the text expected for it. The expression is pasted into a SELECT as it
// stands, so it carries its own quotes; nullopt stands for SQL NULL, which must stay distinct from
// an empty string.
struct ValueCase {
  const char* name;
  const char* expr;
  std::optional<std::string> text;
};

// The last three lengths sit on the steps of the protocol's length prefix: up to 250 the length is
// a single byte, from 251 a marker byte and two more follow, and beyond 65535 three bytes, which
// 70000 needs. The text with a zero byte is built with an explicit length, because a plain literal
// would end at the zero.
const ValueCase kValues[] = {
    {"integer", "42", "42"},
    {"smallest BIGINT", "-9223372036854775808", "-9223372036854775808"},
    {"NULL", "NULL", std::nullopt},
    {"empty text is not NULL", "''", ""},
    {"decimal keeps its scale", "CAST(12.5 AS DECIMAL(6,2))", "12.50"},
    {"date", "DATE '2024-02-29'", "2024-02-29"},
    {"datetime", "TIMESTAMP '2024-02-29 23:59:58'", "2024-02-29 23:59:58"},
    {"negative time", "TIME '-01:02:03'", "-01:02:03"},
    {"double", "1e300", "1e300"},
    {"zero byte inside", "0x610062", std::string("a\0b", 3)},
    {"bytes that are no UTF-8", "0xFFFE80", "\xFF\xFE\x80"},
    {"UTF-8 text", "'\xC3\xA4\xE2\x82\xAC'", "\xC3\xA4\xE2\x82\xAC"},
    // A latin1 value comes back converted to the connection's utf8.
    {"converted to utf8", "CONVERT(_latin1 0xE4 USING latin1)", "\xC3\xA4"},
    {"one-byte length limit", "REPEAT('a', 250)", std::string(250, 'a')},
    {"two-byte length", "REPEAT('b', 251)", std::string(251, 'b')},
    {"three-byte length", "REPEAT('c', 70000)", std::string(70000, 'c')},
};

TEST(Values, ArriveAsTheServersText) {
  std::string user = mysqldb::native_user("gdc_values", "pw");
  mysql::Pool pool(db_settings(user, "pw"));
  for (const ValueCase& c : kValues) {
    SCOPED_TRACE(c.name);
    // The value between two markers shows that column boundaries hold.
    auto rows = fetch_all(pool, std::string("SELECT 'L', ") + c.expr + ", 'R'");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    ASSERT_EQ(rows->size(), 1u);
    // Compares optionals, so a NULL delivered as empty text, or the other way round, fails here. A
    // wrongly read length would also shift or swallow the 'R'.
    EXPECT_EQ((*rows)[0], (Row{"L", c.text, "R"}));
  }
}

// NULL and zero or empty values stand in the same columns on different rows, so a NULL in row 2
// must neither carry over into row 3 nor be confused with its 0 and ''.
TEST(Values, TableRowsInOrder) {
  std::string user = mysqldb::native_user("gdc_table", "pw");
  std::string table = mysqldb::unique_name("gdc_rows");
  gdtest::admin_sql("CREATE TABLE gd_test." + table +
                    " (id INT PRIMARY KEY, meter BIGINT, value DOUBLE, note VARCHAR(20));"
                    "INSERT INTO gd_test." +
                    table + " VALUES (1, 7, 1.5, 'a'), (2, NULL, -0.25, NULL), (3, 0, 0, '')");
  mysql::Pool pool(db_settings(user, "pw"));
  auto rows = fetch_all(pool, "SELECT id, meter, value, note FROM " + table + " ORDER BY id");
  ASSERT_TRUE(rows.has_value()) << describe(rows.error());
  EXPECT_EQ(*rows, (std::vector<Row>{{"1", "7", "1.5", "a"},
                                     {"2", std::nullopt, "-0.25", std::nullopt},
                                     {"3", "0", "0", ""}}));
  // A select that matches nothing succeeds with zero rows; it is not an error.
  auto none = fetch_all(pool, "SELECT id FROM " + table + " WHERE id > 3");
  ASSERT_TRUE(none.has_value()) << describe(none.error());
  EXPECT_TRUE(none->empty());
}

struct Affected {
  const char* name;
  const char* sql;  // %T is the table
  std::uint64_t count;
};

// Replaces each %T, as one text may name the table twice. The search starts again from the front
// after each replacement, so the table name must not contain %T itself, or the loop would never
// end.
std::string with_table(std::string sql, const std::string& table) {
  for (std::size_t at = sql.find("%T"); at != std::string::npos; at = sql.find("%T")) {
    sql.replace(at, 2, table);
  }
  return sql;
}

TEST(Statements, ExecGivesChangedRowCount) {
  std::string user = mysqldb::native_user("gdc_exec", "pw");
  std::string table = mysqldb::unique_name("gdc_aff");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (id INT PRIMARY KEY, v INT);" +
                    "INSERT INTO gd_test." + table + " VALUES (1, 0), (2, 0), (3, 5)");
  // The order matters, since each case works on what the one before left. The values go from 0,0,5
  // to 5,5,5 in the first case, which is why the second matches three rows and changes none; the
  // third leaves them alone, and the fourth turns them into 1,2,3, changing all three.
  const Affected cases[] = {
      {"changes two", "UPDATE %T SET v = 5 WHERE v = 0", 2},
      // Rows matched but left as they were do not count.
      {"matches but changes none", "UPDATE %T SET v = 5", 0},
      {"matches nothing", "UPDATE %T SET v = 1 WHERE id > 10", 0},
      {"changes all", "UPDATE %T SET v = id", 3},
      {"no rows involved", "SET @gdc = 1", 0},
  };
  mysql::Pool pool(db_settings(user, "pw"));
  for (const Affected& c : cases) {
    SCOPED_TRACE(c.name);
    auto n = pool.exec(with_table(c.sql, table));
    ASSERT_TRUE(n.has_value()) << describe(n.error());
    EXPECT_EQ(*n, c.count);
  }
  // Read over the admin connection, so the counts are checked against what the server really
  // stored.
  EXPECT_EQ(gdtest::admin_sql("SELECT GROUP_CONCAT(v ORDER BY id) FROM gd_test." + table),
            "1,2,3\n");
}

// A statement the server must refuse. as_query picks Pool::query or Pool::exec, since both paths
// have to report the error alike; message_part need only occur somewhere in the server's message.
struct Failing {
  const char* name;
  bool as_query;
  std::uint16_t code;
  const char* sql;  // %T is the table
  const char* message_part;
};

TEST(Statements, ServerErrorsLeaveTheConnectionUsable) {
  std::string user = mysqldb::native_user("gdc_err", "pw");
  std::string table = mysqldb::unique_name("gdc_errt");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (id INT PRIMARY KEY, v INT);" +
                    "INSERT INTO gd_test." + table + " VALUES (1, 0), (2, 0)");
  // No case may change the table, which the check after the loop relies on. In the last one,
  // running just the first statement would leave 7,7 and running both 8,8, instead of 0,0.
  const Failing cases[] = {
      {"query syntax", true, 1064, "SELEC 1", "You have an error in your SQL syntax"},
      {"statement syntax", false, 1064, "UPDAT %T SET v = 1", "SQL syntax"},
      {"query unknown table", true, 1146, "SELECT * FROM gdc_no_such_table",
       "Table 'gd_test.gdc_no_such_table' doesn't exist"},
      {"statement unknown table", false, 1146, "UPDATE gdc_no_such_table SET v = 1",
       "doesn't exist"},
      {"unknown column", true, 1054, "SELECT nope FROM %T", "Unknown column 'nope'"},
      {"duplicate key", false, 1062, "UPDATE %T SET id = 2 WHERE id = 1", "Duplicate entry"},
      // The client does not ask for several statements in one text.
      {"two statements in one", false, 1064, "UPDATE %T SET v = 7; UPDATE %T SET v = 8",
       "SQL syntax"},
  };
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  for (const Failing& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case, so that a line written to stderr is blamed on the case that
    // caused it.
    mysqldb::StderrCapture err;
    // query and exec return different types, so the outcome is copied out of each branch and
    // checked once below.
    bool refused = false;
    mysql::Error failure;
    if (c.as_query) {
      auto r = pool.query(with_table(c.sql, table));
      if (!r) failure = r.error();
      refused = !r;
    } else {
      auto r = pool.exec(with_table(c.sql, table));
      if (!r) failure = r.error();
      refused = !r;
    }
    ASSERT_TRUE(refused) << "accepted";
    EXPECT_EQ(failure.kind, ErrorKind::server) << describe(failure);
    EXPECT_EQ(failure.server_code, c.code) << describe(failure);
    EXPECT_NE(failure.message.find(c.message_part), std::string::npos) << describe(failure);
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
    // If any bytes of the error reply were left unread, this select would take them for its own
    // answer.
    auto next = fetch_all(pool, "SELECT 'next'");
    ASSERT_TRUE(next.has_value()) << describe(next.error());
    EXPECT_EQ(*next, (std::vector<Row>{{"next"}}));
  }
  // All failures and the selects between them ran on one login, and that connection is idle again
  // at the end.
  EXPECT_EQ(log.connects_of(user).size(), 1u) << "an error dropped the connection";
  EXPECT_EQ(gdtest::idle_count(pool), 1u);
  EXPECT_EQ(gdtest::admin_sql("SELECT GROUP_CONCAT(v ORDER BY id) FROM gd_test." + table), "0,0\n");
}

// Whatever a statement that yields rows gives back, the connection stays
// in step with the server.
TEST(Statements, ExecOfARowResultKeepsStep) {
  std::string user = mysqldb::native_user("gdc_execsel", "pw");
  mysql::Pool pool(db_settings(user, "pw"));
  // Whether exec accepts or refuses a row result is left open: the outcome is only put in the
  // trace. What counts is that none of the 20000 rows is still waiting when the next statement
  // goes out.
  auto r = pool.exec("SELECT seq, REPEAT('e', 100) FROM seq_1_to_20000");
  SCOPED_TRACE(r ? "exec gave " + std::to_string(*r) : "exec failed: " + describe(r.error()));
  auto next = fetch_all(pool, "SELECT 'next'");
  ASSERT_TRUE(next.has_value()) << describe(next.error());
  EXPECT_EQ(*next, (std::vector<Row>{{"next"}}));
}

// The server streams rows and then reports an error for a later one.
TEST(Rows, ErrorAfterSomeRowsEndsTheResult) {
  std::string user = mysqldb::native_user("gdc_midfail", "pw");
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  // The subquery picks t.seq from 1 and 2. Up to s.seq 498 nothing exceeds 500 - s.seq, which
  // gives NULL; at 499 only 2 exceeds 1; at 500 both exceed 0, and a scalar subquery with two rows
  // is an error. The rows before it have been sent by then, so query() succeeds and the error
  // comes up while reading.
  auto rows = pool.query(
      "SELECT s.seq, (SELECT t.seq FROM seq_1_to_2 t WHERE t.seq > 500 - s.seq) "
      "FROM seq_1_to_1000 s");
  ASSERT_TRUE(rows.has_value()) << describe(rows.error());
  std::size_t n = 0;
  while (rows->next()) {
    ++n;
    ASSERT_EQ(rows->row().size(), 2u);
    EXPECT_EQ(rows->row()[0], std::to_string(n));
  }
  EXPECT_EQ(n, 499u);  // the subquery gives two rows from seq 500 on
  // next() returns false both at a normal end and on failure; only error() tells them apart, so a
  // caller has to ask it after the loop.
  std::optional<mysql::Error> failed = rows->error();
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed.value_or(mysql::Error{}).kind, ErrorKind::server) << describe(failed);
  EXPECT_EQ(failed.value_or(mysql::Error{}).server_code, 1242) << describe(failed);
  // A failed result stays ended, and closing it afterwards must do no harm to the connection, as
  // the next select shows.
  EXPECT_FALSE(rows->next());
  rows->close();

  auto next = fetch_all(pool, "SELECT 'next'");
  ASSERT_TRUE(next.has_value()) << describe(next.error());
  EXPECT_EQ(*next, (std::vector<Row>{{"next"}}));
  EXPECT_EQ(log.connects_of(user).size(), 1u);
}

// The ways a caller can let go of a result with rows still unread. Each has to leave the
// connection fit for the next statement.
enum class Drop { close, close_twice, destroy, assign_over };

// All cases share one pool, so a connection left out of step or thrown away by one case shows up
// in the next select or in the login count at the end.
TEST(Rows, ClosingUnreadRowsDrainsThem) {
  struct Case {
    const char* name;
    Drop how;
  };
  const Case cases[] = {
      {"close", Drop::close},
      {"close twice", Drop::close_twice},
      {"destroyed", Drop::destroy},
      {"moved over", Drop::assign_over},
  };
  std::string user = mysqldb::native_user("gdc_drain", "pw");
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      // Far more than the socket buffers hold, so the server is still sending.
      auto rows = pool.query("SELECT seq, REPEAT('d', 100) FROM seq_1_to_100000");
      ASSERT_TRUE(rows.has_value()) << describe(rows.error());
      // Reads three rows to make sure the result is really streaming before it is dropped.
      for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(rows->next()) << describe(rows->error());
        EXPECT_EQ(rows->row()[0], std::to_string(i));
      }
      switch (c.how) {
        case Drop::close:
          rows->close();
          EXPECT_FALSE(rows->next());
          break;
        case Drop::close_twice:
          rows->close();
          rows->close();
          EXPECT_FALSE(rows->next());
          break;
        // Nothing to do here: the result is destroyed when the enclosing block ends, before the
        // 'next' select runs.
        case Drop::destroy:
          break;
        // The big result still holds its connection, so the small query runs on a second one. The
        // assignment drops the big result and rows then reads from the small one. That has two
        // rows and only one is read, so it is itself dropped unread at the end of the block.
        case Drop::assign_over: {
          auto small = pool.query("SELECT 'small' FROM seq_1_to_2");
          ASSERT_TRUE(small.has_value()) << describe(small.error());
          *rows = std::move(*small);
          ASSERT_TRUE(rows->next()) << describe(rows->error());
          EXPECT_EQ(rows->row()[0], "small");
          break;
        }
      }
      // Giving up unread rows is no error. The other two cases are left out because their first
      // result can no longer be asked.
      if (c.how == Drop::close || c.how == Drop::close_twice) {
        EXPECT_FALSE(rows->error().has_value()) << describe(rows->error());
      }
    }
    auto next = fetch_all(pool, "SELECT 'next'");
    ASSERT_TRUE(next.has_value()) << describe(next.error());
    EXPECT_EQ(*next, (std::vector<Row>{{"next"}}));
  }
  // The moved-over case needed a second connection while both were open.
  EXPECT_EQ(log.connects_of(user).size(), 2u) << "a drained connection was not reused";
}

// A procedure's rows are followed by the CALL's own status; the connection
// must be back in step afterwards.
TEST(Statements, CallsReadToTheEnd) {
  std::string user = mysqldb::native_user("gdc_call", "pw");
  std::string table = mysqldb::unique_name("gdc_callt");
  std::string rows_proc = mysqldb::unique_name("gdc_rows_p");
  std::string update_proc = mysqldb::unique_name("gdc_upd_p");
  gdtest::admin_sql("CREATE TABLE gd_test." + table + " (id INT PRIMARY KEY, v INT);" +
                    "INSERT INTO gd_test." + table + " VALUES (1, 0), (2, 0);" +
                    "CREATE PROCEDURE gd_test." + rows_proc + "() SELECT id, v FROM gd_test." +
                    table + " ORDER BY id;" + "CREATE PROCEDURE gd_test." + update_proc +
                    "() UPDATE gd_test." + table + " SET v = v + 1");
  mysqldb::LogSince log;
  mysql::Pool pool(db_settings(user, "pw"));
  // The procedure sends its two rows and then a status of its own. If that stayed unread, the CALL
  // below would get it as its answer.
  auto before = fetch_all(pool, "CALL " + rows_proc + "()");
  ASSERT_TRUE(before.has_value()) << describe(before.error());
  EXPECT_EQ(*before, (std::vector<Row>{{"1", "0"}, {"2", "0"}}));

  // Only success is checked, not the count; the select below shows that the procedure ran once,
  // taking both values from 0 to 1.
  auto n = pool.exec("CALL " + update_proc + "()");
  ASSERT_TRUE(n.has_value()) << describe(n.error());

  auto after = fetch_all(pool, "SELECT GROUP_CONCAT(v ORDER BY id) FROM " + table);
  ASSERT_TRUE(after.has_value()) << describe(after.error());
  EXPECT_EQ(*after, (std::vector<Row>{{"1,1"}}));
  // A connection dropped after either CALL would have cost another login, so this shows that both
  // were read to the end and not just abandoned.
  EXPECT_EQ(log.connects_of(user).size(), 1u);
}

}  // namespace
