// Answers MariaDB will not give on cue: empty packets, malformed rows, a
// LOCAL INFILE request, rows over 16 MiB, several results to one statement,
// statements written in place up to and over 16 MiB, a server that goes
// silent, one that drops an idle connection, and which of two idle
// connections each statement goes out on.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common.h"
#include "fake_server.h"
#include "loopback.h"
#include "mysql_client.h"
#include "pool_probe.h"
#include "waits.h"
#include "wire.h"

namespace fake {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// What ended the rows early, or "".
std::string error_text(const mysql::Rows& rows) {
  const auto& e = rows.error();
  return e ? e->message : std::string();
}

// Runs `sql` as a query and reads every row; the rows' error, if any, or
// the query's.
std::optional<mysql::Error> query_all(mysql::Pool& pool, std::string_view sql, int& rows_read) {
  rows_read = 0;
  auto rows = pool.query(sql);
  if (!rows) return rows.error();
  while (rows->next()) ++rows_read;
  auto e = rows->error();
  rows->close();
  return e;
}

TEST(ZeroLengthPacket, FailsTheOperationAndBreaksTheConnection) {
  const std::string select = "SELECT id FROM t";
  const std::string update = "UPDATE t SET v = 1";
  auto answer = [](const std::string& sql, Script steps) {
    return join({ready(), {expect_command(sql, is_query(sql))}, std::move(steps)});
  };
  struct Case {
    const char* name;
    Script first;  // the connection that meets the empty packet
    bool query;
    int rows;          // read before the failure
    const char* line;  // the client's line, from its mark on
  };
  const Case cases[] = {
      {"in place of the greeting", {send({})}, false, 0, "greeting: malformed packet"},
      {"answer to the login",
       {send(greeting({})), expect("handshake response", any_packet()), send({})},
       false,
       0,
       "login: malformed packet"},
      {"answer to a statement", answer(update, {send({})}), false, 0, "exec: malformed packet"},
      {"answer to a query", answer(select, {send({})}), true, 0, "query: malformed packet"},
      {"in place of a column definition", answer(select, {send(column_count(1)), send({})}), true,
       0, "query: malformed packet"},
      {"in place of a row",
       answer(select,
              {send(column_count(1)), send(column("id")), send(eof()), send(row({"1"})), send({})}),
       true, 1, "query: malformed packet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({c.first, join({ready(), exec_ok("UPDATE t SET v = 2", 1)})});
    StderrCapture err;
    {
      mysql::Pool pool(fake_settings(server));
      int rows = 0;
      std::optional<mysql::Error> e;
      if (c.query) {
        e = query_all(pool, select, rows);
      } else if (auto r = pool.exec(update); !r) {
        e = r.error();
      }
      ASSERT_TRUE(e.has_value()) << "the operation succeeded";
      // The connection is given up, but the server answered: not gone for the pass.
      EXPECT_FALSE(mysql::server_gone(e.value_or(mysql::Error{})));
      EXPECT_EQ(rows, c.rows);
      EXPECT_EQ(server.connections(), 1) << "retried";
      // The broken connection is not used again.
      auto next = pool.exec("UPDATE t SET v = 2");
      ASSERT_TRUE(next.has_value()) << next.error().message;
    }
    server.finish();
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(marked_texts(err.text()), std::vector<std::string>{c.line});
  }
}

TEST(ServerError, InPlaceOfARowEndsTheRowsAndKeepsTheConnection) {
  FakeServer server(
      {join({ready(),
             {expect_command("select", is_query("SELECT id FROM t")), send(column_count(1)),
              send(column("id")), send(eof()), send(row({"1"})),
              send(err(1317, "70100", "Query execution was interrupted"))},
             exec_ok("UPDATE t SET v = 1", 1)})});
  StderrCapture err;
  {
    mysql::Pool pool(fake_settings(server));
    auto rows = pool.query("SELECT id FROM t");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_TRUE(rows->next());
    EXPECT_EQ(rows->row()[0], "1");
    EXPECT_FALSE(rows->next());
    ASSERT_TRUE(rows->error().has_value());
    mysql::Error e = rows->error().value_or(mysql::Error{});
    EXPECT_EQ(e.kind, mysql::ErrorKind::server);
    EXPECT_EQ(e.server_code, 1317);
    EXPECT_EQ(e.message, "Query execution was interrupted");
    rows->close();
    auto n = pool.exec("UPDATE t SET v = 1");
    ASSERT_TRUE(n.has_value()) << n.error().message;
  }
  server.finish();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.failure_text(), "");
  EXPECT_EQ(marked_texts(err.text()), std::vector<std::string>{});
}

TEST(MalformedRow, EndsTheRowsAndBreaksTheConnection) {
  // Each after a sound row, in the same read: the row read straight from the
  // received bytes must turn it down as the general reading does.
  const std::string select = "SELECT id FROM t";
  struct Case {
    const char* name;
    std::string payload;
    const char* message;
  };
  const Case cases[] = {
      {"value longer than the packet", std::string("\005ab", 3), "row: cut short"},
      {"bytes after the last column", std::string("\0012x", 3), "row: bytes after the last column"},
      {"two-byte length cut short", std::string("\374\020\000ab", 5), "row: cut short"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({join({ready(),
                             {expect_command("select", is_query(select)), send(column_count(1)),
                              send(column("id")), send(eof()), send(row({"1"})),
                              send(Bytes(c.payload.begin(), c.payload.end()))}}),
                       join({ready(), exec_ok("UPDATE t SET v = 1", 1)})});
    StderrCapture err;
    {
      mysql::Pool pool(fake_settings(server));
      int rows = 0;
      const auto e = query_all(pool, select, rows);
      EXPECT_EQ(rows, 1);
      ASSERT_TRUE(e.has_value()) << "the faulty row was read";
      const mysql::Error error = e.value_or(mysql::Error{});
      EXPECT_EQ(error.kind, mysql::ErrorKind::protocol);
      EXPECT_EQ(error.message, c.message);
      // The broken connection is not used again.
      auto next = pool.exec("UPDATE t SET v = 1");
      ASSERT_TRUE(next.has_value()) << next.error().message;
    }
    server.finish();
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.failure_text(), "");
  }
}

TEST(WrittenStatement, GoesOutAsExecWouldSendItsText) {
  // A packet's payload bound: from a text of one byte less on, the text
  // goes out in pieces.
  constexpr std::size_t kMaxPayload = 0xffffff;
  auto text_of = [](std::size_t size) {
    std::string t = "UPDATE t SET v = '";
    t.resize(size - 1, 'x');
    return t + "'";
  };
  const std::vector<std::string> texts = {
      "UPDATE t SET v = 10",
      "UPDATE t SET v = 1",      // shorter than the one before, in the same room
      text_of(kMaxPayload - 2),  // the longest of one packet
      text_of(kMaxPayload - 1),  // the shortest of two
      text_of(kMaxPayload + 5),
      "UPDATE t SET v = 2",  // after the long ones, in their room
  };
  Script script = ready();
  for (const auto& t : texts) script = join({std::move(script), exec_ok(t, 1)});
  FakeServer server({std::move(script)});
  {
    mysql::Pool pool(fake_settings(server));
    for (const auto& t : texts) {
      SCOPED_TRACE(t.size());
      // The room is longer than the text: only what was written goes out.
      auto r = pool.exec_written(t.size() + 7, [&](char* room) {
        std::copy(t.begin(), t.end(), room);
        return t.size();
      });
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(*r, 1U);
    }
  }
  server.finish();
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.failure_text(), "");
}

TEST(ShortReads, PacketsArrivingAByteAtATimeAreReadWhole) {
  // Login, SET NAMES, a result and a statement's answer, every byte of
  // them in a write of its own.
  FakeServer server({slowly(join({ready(),
                                  {expect_command("select", is_query("SELECT a, b FROM t"))},
                                  result_set({"a", "b"}, {{"x", std::nullopt}, {"", "yz"}}),
                                  exec_ok("UPDATE t SET v = 1", 4)}))});
  {
    mysql::Pool pool(fake_settings(server));
    auto rows = pool.query("SELECT a, b FROM t");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_TRUE(rows->next()) << error_text(*rows);
    EXPECT_EQ(rows->row()[0], "x");
    EXPECT_FALSE(rows->row()[1].has_value());
    ASSERT_TRUE(rows->next()) << error_text(*rows);
    EXPECT_EQ(rows->row()[0], "");
    EXPECT_EQ(rows->row()[1], "yz");
    EXPECT_FALSE(rows->next());
    EXPECT_EQ(error_text(*rows), "");
    auto n = pool.exec("UPDATE t SET v = 1");
    ASSERT_TRUE(n.has_value()) << n.error().message;
    EXPECT_EQ(*n, 4U);
  }
  server.finish();
  EXPECT_EQ(server.failure_text(), "");
}

TEST(LocalInfile, IsAnsweredWithAnEmptyPacketAndNothingFromDisk) {
  char path[] = "/tmp/gd-infile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const std::string content = "row-data-that-must-stay-on-this-host";
  ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  (void)close(fd);

  for (bool query : {false, true}) {
    SCOPED_TRACE(query ? "query" : "statement");
    const std::string sql = std::string("LOAD DATA LOCAL INFILE '") + path + "' INTO TABLE t";
    FakeServer server({join({ready(),
                             {expect_command(sql, is_query(sql)), send(local_infile(path)),
                              expect("end of file data", is_payload({})), send(ok())}})});
    {
      mysql::Pool pool(fake_settings(server));
      int rows = 0;
      std::optional<mysql::Error> e;
      if (query) {
        e = query_all(pool, sql, rows);
      } else if (auto r = pool.exec(sql); !r) {
        e = r.error();
      }
      EXPECT_TRUE(e.has_value()) << "the operation succeeded";
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(leaks(server, content), "");
  }
  (void)unlink(path);
}

TEST(LargeRow, ValueOverSeveralPacketsIsReadWhole) {
  struct Case {
    const char* name;
    std::size_t size;
  };
  const Case cases[] = {
      // 0xfd + 3 length bytes + value, then 6 bytes of "after", fill one
      // packet exactly: an empty one must follow.
      {"row of exactly 16 MiB - 1", 0xffffff - 4 - 6},
      {"value of 17 MiB", std::size_t{17} << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string big(c.size, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    FakeServer server({join({ready(),
                             {expect_command("select", is_query("SELECT v FROM t"))},
                             result_set({"v", "w"}, {{big, "after"}, {"2", std::nullopt}})})});
    {
      mysql::Pool pool(fake_settings(server));
      auto rows = pool.query("SELECT v FROM t");
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      ASSERT_TRUE(rows->next()) << error_text(*rows);
      ASSERT_EQ(rows->row().size(), 2U);
      ASSERT_TRUE(rows->row()[0].has_value());
      std::string_view got = rows->row()[0].value_or("");
      EXPECT_EQ(got.size(), big.size());
      EXPECT_TRUE(got == big) << "value differs";
      EXPECT_EQ(rows->row()[1], "after");
      ASSERT_TRUE(rows->next()) << error_text(*rows);
      EXPECT_EQ(rows->row()[0], "2");
      EXPECT_FALSE(rows->row()[1].has_value());
      EXPECT_FALSE(rows->next());
      EXPECT_EQ(error_text(*rows), "");
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
  }
}

TEST(MultiResult, FurtherResultsOfAStatementAreReadAndDropped) {
  struct Case {
    const char* name;
    Script answer;
  };
  const Case cases[] = {
      {"two OK packets", {send(ok(3, kAutocommit | kMoreResults)), send(ok(0))}},
      {"OK then a result set then OK",
       {send(ok(3, kAutocommit | kMoreResults)), send(column_count(1)), send(column("a")),
        send(eof(kAutocommit | kMoreResults)), send(row({"1"})),
        send(eof(kAutocommit | kMoreResults)), send(ok(0))}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({join({ready(),
                             {expect_command("call", is_query("CALL p()"))},
                             c.answer,
                             exec_ok("UPDATE t SET v = 1", 7)})});
    {
      mysql::Pool pool(fake_settings(server));
      auto first = pool.exec("CALL p()");
      ASSERT_TRUE(first.has_value()) << first.error().message;
      auto second = pool.exec("UPDATE t SET v = 1");
      ASSERT_TRUE(second.has_value()) << second.error().message;
      EXPECT_EQ(*second, 7U);
    }
    server.finish();
    EXPECT_EQ(server.connections(), 1);
    EXPECT_EQ(server.failure_text(), "");
  }
}

TEST(SilentServer, OperationFailsWithinTheStallBound) {
  struct Case {
    const char* name;
    std::vector<Script> scripts;  // a retry of the login may use the further ones
    bool query;
  };
  const std::string sql = "SELECT id FROM t";
  const Script silent_greeting{stall()};
  const Script silent_login{send(greeting({})), expect("handshake response", any_packet()),
                            stall()};
  const Case cases[] = {
      {"no greeting", {silent_greeting, silent_greeting, silent_greeting}, false},
      {"no answer to the login", {silent_login, silent_login, silent_login}, false},
      {"no answer to the statement",
       {join({ready(), {expect_command(sql, is_query(sql)), stall()}})},
       false},
      {"no further row",
       {join({ready(),
              {expect_command(sql, is_query(sql)), send(column_count(1)), send(column("id")),
               send(eof()), send(row({"1"})), stall()}})},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server(c.scripts);
    {
      auto settings = fake_settings(server);
      settings.io_stall_limit = milliseconds(300);
      mysql::Pool pool(settings);
      auto start = steady_clock::now();
      int rows = 0;
      std::optional<mysql::Error> e;
      if (c.query) {
        e = query_all(pool, sql, rows);
      } else if (auto r = pool.exec(sql); !r) {
        e = r.error();
      }
      auto took = steady_clock::now() - start;
      EXPECT_TRUE(e.has_value()) << "the operation succeeded";
      EXPECT_EQ(rows, c.query ? 1 : 0);
      // Three attempts of 300 ms at most, with room for a loaded machine.
      EXPECT_LT(took, milliseconds(2500));
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
  }
}

TEST(IdleConnection, ClosedByTheServerFailsOnlyWhenTheStatementWentOut) {
  struct Case {
    const char* name;
    Step end;               // how the server ends the idle connection
    bool second_succeeds;   // the statement sent on it
    int connections_after;  // once the second statement is done
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      // Our FIN arrives first: the write goes out, the read sees the end.
      {"closed", close_connection(), false, 1, {"exec: unexpected EOF"}},
      // The reset makes the write fail before a byte leaves: a new
      // connection carries the statement.
      {"reset", reset_connection(), true, 2, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script second = join({ready(), exec_ok("UPDATE t SET v = 3", 1)});
    if (c.second_succeeds)
      second = join({ready(), exec_ok("UPDATE t SET v = 2", 1), exec_ok("UPDATE t SET v = 3", 1)});
    FakeServer server({join({ready(), exec_ok("UPDATE t SET v = 1", 1), {gate(), c.end}}), second});
    StderrCapture err;
    {
      mysql::Pool pool(fake_settings(server));
      ASSERT_TRUE(pool.exec("UPDATE t SET v = 1").has_value());
      server.open_gate();  // the answer has been read: now end the connection
      ASSERT_TRUE(server.wait_script_done(0, milliseconds(3000)));
      ASSERT_TRUE(gdtest::eventually([&] { return gdtest::peer_ends_arrived(server.port()); }));
      auto r = pool.exec("UPDATE t SET v = 2");
      EXPECT_EQ(r.has_value(), c.second_succeeds) << (r ? "" : r.error().message);
      EXPECT_EQ(server.connections(), c.connections_after);
      auto third = pool.exec("UPDATE t SET v = 3");
      EXPECT_TRUE(third.has_value()) << third.error().message;
    }
    server.finish();
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(marked_texts(err.text()), c.lines) << err.text();
  }
}

// A select looks first whether the server has spoken on an idle
// connection: one it has given up is closed unused, and the select goes
// out on a new one, whatever way the server ended it.
TEST(IdleConnection, GivenUpByTheServerIsDroppedBeforeASelect) {
  // MySQL's goodbye to a connection idle past its wait_timeout: an error
  // packet of sequence 0, out of any exchange, then its close.
  const Bytes goodbye =
      err(4031, "HY000", "The client was disconnected by the server because of inactivity.");
  Bytes framed{static_cast<std::uint8_t>(goodbye.size()),
               static_cast<std::uint8_t>(goodbye.size() >> 8),
               static_cast<std::uint8_t>(goodbye.size() >> 16), 0};
  framed.insert(framed.end(), goodbye.begin(), goodbye.end());
  const struct {
    const char* name;
    Script end;
  } cases[] = {
      {"closed", {close_connection()}},
      {"reset", {reset_connection()}},
      {"MySQL's 4031, then closed", {send_raw(framed), close_connection()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer server({join({ready(), exec_ok("UPDATE t SET v = 1", 1), {gate()}, c.end}),
                       join({ready(),
                             {expect_command("select", is_query("SELECT id FROM m"))},
                             result_set({"id"}, {{"1"}})})});
    StderrCapture err;
    {
      mysql::Pool pool(fake_settings(server));
      ASSERT_TRUE(pool.exec("UPDATE t SET v = 1").has_value());
      server.open_gate();
      ASSERT_TRUE(server.wait_script_done(0, milliseconds(3000)));
      ASSERT_TRUE(gdtest::eventually([&] { return gdtest::peer_ends_arrived(server.port()); }));
      auto rows = pool.query("SELECT id FROM m");
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      EXPECT_TRUE(rows->next());
      EXPECT_FALSE(rows->next());
      EXPECT_FALSE(rows->error().has_value());
    }
    server.finish();
    EXPECT_EQ(server.connections(), 2);
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(err.text(), "");
  }
}

TEST(IdleConnection, EachStatementTakesTheOldestAndHandsItBackLast) {
  // The update's connection goes back while the select's is still busy, so
  // it is the older of the two idle ones; the statements then alternate.
  FakeServer server({
      join({ready(),
            {expect_command("select", is_query("SELECT id FROM m"))},
            result_set({"id"}, {{"1"}}),
            exec_ok("UPDATE m SET v = 3", 1)}),
      join({ready(), exec_ok("UPDATE m SET v = 1", 1), exec_ok("UPDATE m SET v = 2", 1),
            exec_ok("UPDATE m SET v = 4", 1)}),
  });
  {
    mysql::Pool pool(fake_settings(server));
    auto rows = pool.query("SELECT id FROM m");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(pool.exec("UPDATE m SET v = 1").has_value());
    rows->close();
    ASSERT_EQ(gdtest::idle_count(pool), 2U);
    for (const char* sql : {"UPDATE m SET v = 2", "UPDATE m SET v = 3", "UPDATE m SET v = 4"}) {
      auto r = pool.exec(sql);
      EXPECT_TRUE(r.has_value()) << sql << ": " << r.error().message;
    }
  }
  server.finish();
  EXPECT_EQ(server.connections(), 2);
  EXPECT_EQ(server.failure_text(), "");
}

TEST(IdleConnection, ThirdAttemptOpensANewConnectionWhenBothIdleOnesAreReset) {
  // Both connections end idle, the first handed back last; the server then
  // resets both, so the first two attempts fail before a byte goes out.
  FakeServer server({
      join({ready(),
            {expect_command("select", is_query("SELECT id FROM m"))},
            result_set({"id"}, {{"1"}}),
            {gate(), reset_connection()}}),
      join({ready(), exec_ok("UPDATE m SET v = 1", 1), {gate(), reset_connection()}}),
      join({ready(), exec_ok("UPDATE m SET v = 2", 1)}),
  });
  {
    mysql::Pool pool(fake_settings(server));
    auto rows = pool.query("SELECT id FROM m");
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    ASSERT_TRUE(rows->next());
    ASSERT_TRUE(pool.exec("UPDATE m SET v = 1").has_value());
    EXPECT_FALSE(rows->next());
    rows->close();
    EXPECT_EQ(gdtest::idle_count(pool), 2U);
    server.open_gate();
    ASSERT_TRUE(server.wait_script_done(0, milliseconds(3000)));
    ASSERT_TRUE(server.wait_script_done(1, milliseconds(3000)));
    ASSERT_TRUE(gdtest::eventually([&] { return gdtest::peer_ends_arrived(server.port()); }));
    auto r = pool.exec("UPDATE m SET v = 2");
    EXPECT_TRUE(r.has_value()) << r.error().message;
  }
  server.finish();
  EXPECT_EQ(server.connections(), 3);
  EXPECT_EQ(server.failure_text(), "");
}

}  // namespace
}  // namespace fake
