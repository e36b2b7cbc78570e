// The login as a fake server sees it: the handshake response's bytes, the
// greetings the client must refuse, retries when the server hangs up before
// its greeting, and "SET NAMES utf8" on each new connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "fake_server.h"
#include "mysql_client.h"
#include "pool_probe.h"
#include "wire.h"

namespace fake {
namespace {

// The flags wanted in each handshake response below; cases add kLongFlag and kConnectWithDb on
// top. The comparison is for equality, so one bit too many fails as surely as one missing.
constexpr std::uint32_t kClientCaps = kLongPassword | kLocalFiles | kProtocol41 | kTransactions |
                                      kSecureConnection | kMultiResults | kPluginAuth;

// Each case plays a full login and one statement, then takes apart the first packet the server
// recorded. The first two cases offer the same flags and differ in the result by kConnectWithDb
// alone, so that bit follows the configured database, while kLongFlag appears just where the
// server offered it.
TEST(HandshakeResponse, CarriesExactFlagsCharsetAndNames) {
  struct Case {
    const char* name;
    std::string database;
    std::uint32_t server_caps;
    std::uint32_t expected_caps;
  };
  const Case cases[] = {
      {"no long flag offered, no database", "", kServerCaps, kClientCaps},
      {"no long flag offered, database", "tarvolen", kServerCaps, kClientCaps | kConnectWithDb},
      {"long flag offered, no database", "", kServerCaps | kLongFlag, kClientCaps | kLongFlag},
      {"long flag offered, database", "tarvolen", kServerCaps | kLongFlag,
       kClientCaps | kLongFlag | kConnectWithDb},
      // TLS, compression, attributes and the rest stay off whatever is offered.
      {"everything offered, database", "m\xc3\xa9ter db", 0xffffffffU,
       kClientCaps | kLongFlag | kConnectWithDb},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Greeting g;
    g.caps = c.server_caps;
    FakeServer server({join({ready(g), exec_ok("UPDATE t SET v = 1", 1)})});
    {
      // The pool lives in an inner scope because finish() waits for the connections to end; an
      // idle connection still held by the pool would keep it waiting until its limit.
      mysql::Pool pool(fake_settings(server, kPassword, c.database));
      auto r = pool.exec("UPDATE t SET v = 1");
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    auto packets = server.packets(0);
    // Stops the test here, as packets[0] on an empty vector is undefined behaviour.
    ASSERT_FALSE(packets.empty());
    auto hs = parse_handshake_response(packets[0]);
    ASSERT_TRUE(hs.has_value()) << hs.error();
    EXPECT_EQ(hs->caps, c.expected_caps)
        << std::hex << "got 0x" << hs->caps << ", expected 0x" << c.expected_caps;
    EXPECT_EQ(hs->max_packet, 0U);
    EXPECT_EQ(hs->charset, 33);
    EXPECT_TRUE(hs->filler_zero);
    EXPECT_EQ(hs->user, kUser);
    // With no database configured the parsed field must be absent, which differs from being
    // present and empty: std::nullopt does not equal an optional holding "".
    EXPECT_EQ(hs->database, c.database.empty() ? std::nullopt : std::optional(c.database));
    EXPECT_EQ(hs->plugin, "mysql_native_password");
    // The expected scramble is computed from the challenge of the same greeting that was sent, so
    // a client hashing other bytes gives a different value. Both go through hex to make a mismatch
    // readable.
    EXPECT_EQ(hex(hs->auth), hex(native_scramble(kPassword, g.challenge)));
  }
}

// One script means one permitted connection: a retry would find no script left, be closed at once
// and show up both in connections() and in failure_text().
TEST(Greeting, RefusedGreetingFailsAtOnceWithoutALine) {
  Greeting no41;
  // Clears a single bit from the usual set, so the refusal can only be due to the missing 4.1
  // protocol.
  no41.caps = kServerCaps & ~kProtocol41;
  struct Case {
    const char* name;
    Bytes greeting;
    // Also selects the checks: at 0 the error need only be of another kind than server, and
    // `message` is not compared.
    std::uint16_t server_code;  // 0: not a server error
    std::string message;
  };
  const Case cases[] = {
      {"protocol version 9", greeting_v9(), 0, ""},
      {"no 4.1 protocol", greeting(no41), 0, ""},
      {"too many connections", err(1040, "", "Too many connections"), 1040, "Too many connections"},
      {"host not allowed", err(1130, "", "Host '127.0.0.1' is not allowed to connect"), 1130,
       "Host '127.0.0.1' is not allowed to connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({{send(c.greeting)}});
    StderrCapture err;
    {
      mysql::Pool pool(fake_settings(server));
      auto r = pool.exec("UPDATE t SET v = 1");
      ASSERT_FALSE(r.has_value());
      if (c.server_code != 0) {
        EXPECT_EQ(r.error().kind, mysql::ErrorKind::server);
        EXPECT_EQ(r.error().server_code, c.server_code);
        EXPECT_EQ(r.error().message, c.message);
      } else {
        EXPECT_NE(r.error().kind, mysql::ErrorKind::server);
      }
    }
    server.finish();
    EXPECT_EQ(server.connections(), 1) << "retried";
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(marked_texts(err.text()), std::vector<std::string>{});
    // Nothing, not even a handshake response, goes to such a server.
    EXPECT_EQ(hex(server.received(0)), "");
  }
}

// With closes = 1 there are two scripts, one close and one full login, and the statement succeeds
// on the second connection. With closes = 3 there is no script for a fourth attempt, so making one
// would be recorded as a failure.
TEST(Greeting, ServerClosingBeforeGreetingIsRetriedUpToThreeAttempts) {
  struct Case {
    const char* name;
    int closes;
    bool succeeds;
  };
  const Case cases[] = {
      {"closes once, then greets", 1, true},
      {"closes every time", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Parentheses matter: this makes `closes` copies of a script with one close step.
    std::vector<Script> scripts(static_cast<std::size_t>(c.closes), Script{close_connection()});
    if (c.succeeds) scripts.push_back(join({ready(), exec_ok("UPDATE t SET v = 1", 1)}));
    FakeServer server(scripts);
    StderrCapture err;
    {
      auto settings = fake_settings(server);
      settings.local_time = nullptr;  // the C library's clock: only the shape is known
      mysql::Pool pool(settings);
      auto r = pool.exec("UPDATE t SET v = 1");
      EXPECT_EQ(r.has_value(), c.succeeds);
    }
    server.finish();
    EXPECT_EQ(server.connections(), static_cast<int>(scripts.size()));
    EXPECT_EQ(server.failure_text(), "");
    auto lines = gdtest::parse_client_lines(err.text());
    // One line per failed attempt, so 1 and 3 here; the successful login adds none.
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(c.closes)) << err.text();
    for (const auto& line : lines) {
      EXPECT_EQ(line.place, "greeting") << "shape: " << line.text;
      EXPECT_EQ(line.text, "unexpected EOF");
    }
  }
}

TEST(SetNames, IsTheFirstCommandOnEveryNewConnection) {
  // The open result keeps the first connection busy, so the statement in
  // between needs a second one; each script insists on SET NAMES first.
  FakeServer server({
      join({ready(),
            {expect_command("select", is_query("SELECT id FROM m"))},
            result_set({"id"}, {{"1"}, {"2"}})}),
      join({ready(), exec_ok("UPDATE m SET v = 1", 1)}),
  });
  {
    mysql::Pool pool(fake_settings(server));
    auto rows = pool.query("SELECT id FROM m");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    // Reads just the first row; the second stays pending, which keeps this connection in use
    // during the exec below.
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->row()[0], "1");
    auto n = pool.exec("UPDATE m SET v = 1");
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(*n, 1U);
    // The first result must continue where it stopped, untouched by the statement run on the other
    // connection.
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->row()[0], "2");
    EXPECT_FALSE(rows->next());
    // next() gives false at the end of the rows and on failure alike; error() tells the two apart.
    EXPECT_FALSE(rows->error().has_value());
  }
  server.finish();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.failure_text(), "");
}

TEST(SetNames, RejectedSetNamesQuitsAndFailsWithTheServersError) {
  // Built on login() instead of ready(), so that the script itself can answer SET NAMES with an
  // error. The next packet must then be a quit followed by the close, so an UPDATE sent on this
  // connection would fail the script.
  FakeServer server({join({login(),
                           {expect_command("SET NAMES utf8", is_query("SET NAMES utf8")),
                            send(err(1115, "42000", "Unknown character set: 'utf8'")),
                            expect_command("quit", is_quit()), wait_eof()}})});
  {
    mysql::Pool pool(fake_settings(server));
    auto r = pool.exec("UPDATE t SET v = 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, mysql::ErrorKind::server);
    EXPECT_EQ(r.error().server_code, 1115);
    EXPECT_EQ(r.error().message, "Unknown character set: 'utf8'");
    // Checked while the pool still exists: the connection whose setup failed must not have been
    // kept for reuse.
    EXPECT_EQ(gdtest::idle_count(pool), 0U);
  }
  server.finish();
  EXPECT_EQ(server.connections(), 1) << "retried";
  EXPECT_EQ(server.failure_text(), "");
}

// ONLY_FULL_GROUP_BY refuses the pass's select. MySQL has it by default:
// its connections' SET NAMES takes it out of the session's mode. A MariaDB
// has it only where its operator set it: the first select it refuses takes
// the mode out on that connection, before its next statement.
TEST(SetNames, TheSessionsModeLetsTheGroupedSelectRun) {
  const std::string mend =
      "SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), "
      "',ONLY_FULL_GROUP_BY,', ','))";
  const std::string select = "select id from m group by meter_id";
  const Bytes refused =
      err(1055, "42000", "Expression #1 of SELECT list is not in GROUP BY clause");
  Greeting mysql;
  mysql.version = "9.7.4-2";
  {
    SCOPED_TRACE("MySQL");
    FakeServer server({join({login(mysql),
                             {expect_command("SET NAMES", is_query("SET NAMES utf8, " + mend)),
                              send(ok()), expect_command("select", is_query(select))},
                             result_set({"id"}, {{"1"}})})});
    {
      mysql::Pool pool(fake_settings(server));
      auto rows = pool.query(select);
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      EXPECT_TRUE(rows->next());
      EXPECT_FALSE(rows->next());
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
  }
  {
    SCOPED_TRACE("MariaDB with the mode set");
    FakeServer server({join({ready(),
                             {expect_command("select", is_query(select)), send(refused),
                              expect_command("mend", is_query("SET " + mend)), send(ok()),
                              expect_command("select again", is_query(select))},
                             result_set({"id"}, {{"1"}}),
                             {expect_command("select once more", is_query(select))},
                             result_set({"id"}, {{"1"}})})});
    {
      mysql::Pool pool(fake_settings(server));
      auto first = pool.query(select);
      ASSERT_FALSE(first.has_value());
      EXPECT_EQ(first.error().server_code, 1055);
      for (int i = 0; i < 2; ++i) {
        auto rows = pool.query(select);
        ASSERT_TRUE(rows.has_value()) << rows.error().message;
        EXPECT_TRUE(rows->next());
        EXPECT_FALSE(rows->next());
      }
    }
    server.finish();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.failure_text(), "");
  }
}

}  // namespace
}  // namespace fake
