// Where the client connects: host and port forms, TCP service names, and
// addresses that cannot work.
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
using mysqldb::Row;

// Connects to the test database through a Pool under varied host and port settings, and checks
// that the connection lands on the server or fails as a network error. Each test works with
// database users of its own, so that entries in the server's log can be told from other traffic.
// Tests that need different system files pass them to run_with_files with a body that runs against
// them; the body returns its findings as text, which the test compares once it knows that the body
// exited properly.
std::string port() { return gdtest::test_db().port; }

// A host and port pair that must lead to the test server.
struct Reachable {
  const char* name;
  std::string host;
  std::string port;
};

TEST(Address, FormsThatReachTheServerOverTcp) {
  const Reachable cases[] = {
      {"empty host is this machine", "", port()},
      // localhost may resolve to ::1 first, where nothing listens.
      {"localhost", "localhost", port()},
      {"IPv4 address", "127.0.0.1", port()},
      // An IPv6 socket reaches the IPv4 listener through the mapped form.
      {"IPv6 in brackets", "[::ffff:127.0.0.1]", port()},
      {"plus sign", "127.0.0.1", "+" + port()},
      {"leading zeros", "127.0.0.1", "00" + port()},
  };
  for (const Reachable& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = mysqldb::native_user("gdc_addr", "pw");
    // Started before the pool exists, so that the connection made by the query falls inside the
    // stretch of log examined.
    mysqldb::LogSince log;
    mysql::Settings s = db_settings(user, "pw");
    s.host = c.host;
    s.port = c.port;
    mysql::Pool pool(s);
    auto rows = fetch_all(pool, "SELECT 1");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    std::vector<std::string> connects;
    for (const mysqldb::LogEntry& e : log.entries()) {
      // The "@" belongs to the match: without it a user whose name merely begins the same way
      // would be counted.
      if (e.command == "Connect" && e.argument.starts_with(user + "@")) {
        connects.push_back(e.argument);
      }
    }
    EXPECT_EQ(connects, std::vector<std::string>{user + "@127.0.0.1 on gd_test using TCP/IP"});
  }
}

// A host and port pair that must fail, without any connection reaching the server.
struct Unreachable {
  const char* name;
  std::string host;
  std::string port;
};

TEST(Address, UnusableAddressesFailWithoutALine) {
  int p = std::stoi(port());
  // Several of these would reach the server if a number were allowed to wrap. With port 3306,
  // adding 65536 gives 68842, which is 3306 again in 16 bits. The longest one is 2 to the 64th
  // written out with the port's digits appended, which comes down to the port itself in 64-bit
  // arithmetic.
  const Unreachable cases[] = {
      {"empty port", "127.0.0.1", ""},
      {"port 65536", "127.0.0.1", "65536"},
      {"plus sign above the range", "127.0.0.1", "+70000"},
      // Taken modulo 65536 this would be the server's own port.
      {"wraps to the server's port", "127.0.0.1", std::to_string(p + 65536)},
      {"beyond 64 bits", "127.0.0.1", "18446744073709551616" + port()},
      {"negative", "127.0.0.1", "-" + port()},
      {"blank before the number", "127.0.0.1", " " + port()},
      {"unknown service name", "127.0.0.1", "gdc-no-such-service"},
      {"nothing listens", "127.0.0.1", mysqldb::closed_port()},
      {"IPv6 loopback, server on IPv4 only", "[::1]", port()},
      {"IPv6 without brackets", "::ffff:127.0.0.1", port()},
  };
  std::string user = mysqldb::native_user("gdc_noaddr", "pw");
  for (const Unreachable& c : cases) {
    SCOPED_TRACE(c.name);
    mysqldb::LogSince log;
    mysql::Settings s = db_settings(user, "pw");
    s.host = c.host;
    s.port = c.port;
    mysql::Pool pool(s);
    // Captures standard error around the calls, to show that the client logs nothing for such an
    // address.
    mysqldb::StderrCapture err;
    auto rows = pool.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "connected";
    EXPECT_EQ(rows.error().kind, ErrorKind::network) << describe(rows.error());
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
    // The error alone would not show a connection that was made and then dropped; the server's log
    // would.
    EXPECT_TRUE(log.connects_of(user).empty());
    // A second statement on the same pool must fail as well: the first failure may not leave
    // behind anything that a later call could use.
    auto n = pool.exec("SELECT 1");
    EXPECT_FALSE(n.has_value()) << "connected on the second try";
  }
}

TEST(Address, PortByTcpServiceName) {
  struct Case {
    const char* name;
    const char* port;
    // Whether the name must resolve; if not, the failure has to be a network error.
    bool works;
  };
  const Case cases[] = {
      {"TCP service", "gdtestdb", true},
      {"name only known for UDP", "gdtestudp", false},
      {"name not in the file", "gdtestnone", false},
  };
  std::string user = mysqldb::native_user("gdc_svc", "pw");
  // Both entries carry the server's real port, so the UDP name can fail only because of its
  // protocol, not because of a wrong number.
  std::string services =
      "# test services\ngdtestdb\t" + port() + "/tcp\ngdtestudp\t" + port() + "/udp\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = mysqldb::run_with_files({{"/etc/services", services}},
                                           [&](const std::vector<std::string>&) -> std::string {
                                             mysql::Settings s = db_settings(user, "pw");
                                             s.port = c.port;
                                             mysql::Pool pool(s);
                                             auto rows = fetch_all(pool, "SELECT 'via service'");
                                             // The prefix separates a failed query from the other
                                             // outcomes, and the check below relies on it.
                                             if (!rows) return "failed: " + describe(rows.error());
                                             if (*rows != std::vector<Row>{{"via service"}})
                                               return "wrong rows";
                                             return "ok";
                                           });
    // Checked first, because the text is a verdict only if the body ran to its end.
    ASSERT_TRUE(outcome.exited) << outcome.text;
    if (c.works) {
      EXPECT_EQ(outcome.text, "ok");
    } else {
      EXPECT_TRUE(outcome.text.starts_with("failed: kind=network")) << outcome.text;
    }
  }
}

// With host names looked up in /etc/hosts alone, an unknown name fails at
// once: it is no temporary failure of the name service.
TEST(Address, UnknownHostFailsWithoutALine) {
  std::string user = mysqldb::native_user("gdc_nohost", "pw");
  // Restricting host lookups to the file keeps DNS out of the test, so the result does not depend
  // on the network or on a name server's answer.
  auto outcome = mysqldb::run_with_files({{"/etc/nsswitch.conf", "hosts: files\nservices: files\n"},
                                          {"/etc/hosts", "127.0.0.1 localhost\n"}},
                                         [&](const std::vector<std::string>&) -> std::string {
                                           mysql::Settings s = db_settings(user, "pw");
                                           s.host = "gdc-no-such-host";
                                           mysql::Pool pool(s);
                                           // Set up inside the body, where the client writes its
                                           // lines.
                                           mysqldb::StderrCapture err;
                                           auto rows = pool.query("SELECT 1");
                                           if (rows) return "connected";
                                           std::string out = describe(rows.error());
                                           // Log lines travel back after the error's description,
                                           // so the test can search the one text for them.
                                           for (const std::string& line : err.client_lines())
                                             out += "\n" + line;
                                           return out;
                                         });
  ASSERT_TRUE(outcome.exited) << outcome.text;
  EXPECT_TRUE(outcome.text.starts_with("kind=network")) << outcome.text;
  // Searches the whole text, since a log line would follow the description and not begin it.
  EXPECT_EQ(outcome.text.find("[mysql] "), std::string::npos) << outcome.text;
}

// A name with an IPv6 address first, where nothing listens, then the
// server's IPv4 address: the second is tried after the first is refused.
TEST(Address, ResolvedAddressesTriedInTurn) {
  std::string user = mysqldb::native_user("gdc_turn", "pw");
  // The order of the two lines matters: the IPv6 address is meant to be tried, and refused, before
  // the IPv4 one.
  auto outcome = mysqldb::run_with_files({{"/etc/hosts", "::1 gdc-two\n127.0.0.1 gdc-two\n"}},
                                         [&](const std::vector<std::string>&) -> std::string {
                                           mysql::Settings s = db_settings(user, "pw");
                                           s.host = "gdc-two";
                                           mysql::Pool pool(s);
                                           auto rows = fetch_all(pool, "SELECT 1");
                                           return rows ? "ok" : describe(rows.error());
                                         });
  ASSERT_TRUE(outcome.exited) << outcome.text;
  EXPECT_EQ(outcome.text, "ok");
}

// The name is looked up again for the second connection, which then goes
// where the name points by then.
TEST(Address, HostNameResolvedForEachConnection) {
  std::string user = mysqldb::native_user("gdc_anew", "pw");
  auto outcome = mysqldb::run_with_files(
      {{"/etc/hosts", "127.0.0.1 gdc-moving\n"}},
      [&](const std::vector<std::string>& paths) -> std::string {
        mysql::Settings s = db_settings(user, "pw");
        s.host = "gdc-moving";
        mysql::Pool pool(s);
        // Left open with its rows unread, this result keeps the first connection busy, so the next
        // statement has to open another.
        auto held = pool.query("SELECT seq FROM seq_1_to_2");
        if (!held) return "first connection: " + describe(held.error());
        // Nothing listens on 127.0.0.3.
        if (!mysqldb::rewrite_file(paths[0], "127.0.0.3 gdc-moving\n")) return "rewrite failed";
        // Has to fail: a new connection looks the name up afresh and finds the address where
        // nothing listens. Success would mean that the earlier lookup was reused.
        auto second = pool.exec("SET @gdc = 1");
        if (second) return "second connection went to the old address";
        if (second.error().kind != mysql::ErrorKind::network) {
          return "second connection: " + describe(second.error());
        }
        // Gives the first connection back to the pool; while the result is open the next query
        // could not use it.
        held->close();
        auto again = fetch_all(pool, "SELECT 1");  // the idle first connection
        return again ? "ok" : "idle connection: " + describe(again.error());
      });
  ASSERT_TRUE(outcome.exited) << outcome.text;
  EXPECT_EQ(outcome.text, "ok");
}

}  // namespace
