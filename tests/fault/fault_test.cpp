// The real group_days binary through the faults an operator meets: a server
// that is down, restarted, killed or frozen, a connection reset, a full
// server, a wrong password fixed while the service runs. After each the
// service must still run, have changed nothing but day values (each to a
// value an hourly row of its pair carries), and copy a new hourly row at
// its next pass. Its output must never show the password.
//
// The service runs under the fast clock of service_faults.h. The 600 s
// stall bound is not on that clock but in the kernel (SO_RCVTIMEO and
// SO_SNDTIMEO), which libfaketime cannot touch; the frozen-server case
// checks that the bound is set on the service's sockets, and the client's
// own tests see it fire with a shorter bound.
//
// The faults in the middle of a pass (the server killed, frozen, the
// connection reset) run over plain TCP and over TLS, with the same outcome.
//
// These tests kill and freeze the server and fill its connection slots, so
// they run against private servers (tests/fault/CMakeLists.txt) and leave
// the shared one alone.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "db.h"
#include "local_date.h"
#include "meter_db.h"
#include "mysql_client.h"
#include "relay.h"
#include "service.h"
#include "service_faults.h"

namespace {

using namespace std::chrono_literals;
using namespace gdtest;

// Distinctive, so that any trace of it in the output is found.
const char* const kPassword = "Fault9f-Pw/x7Qz:unseen";
const char* const kUser = "gd_fault";

// --- the server --------------------------------------------------------

pid_t server_pid() {
  return static_cast<pid_t>(
      std::atol(read_text_file(gdtest::test_db().dir + "/mysqld.pid").c_str()));
}

// The server's process given `sig`; its pid, or -1 when there is none or
// the signal could not be sent.
pid_t signal_server(int sig) {
  const pid_t server = server_pid();
  return server > 0 && kill(server, sig) == 0 ? server : -1;
}

bool server_answers() {
  return run_shell("timeout 20 mariadb-admin --no-defaults -uroot --socket='" +
                   gdtest::test_db().socket + "' ping >/dev/null 2>&1")
             .first == 0;
}

void fixture(const std::string& command) {
  const gdtest::TestDb& db = gdtest::test_db();
  auto [rc, out] = run_shell("'" + db.fixture + "' " + command + " '" + db.dir + "' 2>&1");
  ASSERT_EQ(rc, 0) << command << ": " << out;
}

constexpr int kFewPairs = 30;
constexpr int kManyPairs = 2000;
// A pass over kManyPairs writes over 4000 marks; faults strike after these.
constexpr std::size_t kMidPass = 600;

// --- the scenarios' common part ------------------------------------------

class Fault : public gdtest::ServiceTable {
 protected:
  Fault() : ServiceTable("fault", kUser, kPassword) {}

  void SetUp() override {
    if (!server_answers()) fixture("restart");
    ServiceTable::SetUp();
  }

  void TearDown() override {
    // A failed case may leave the server frozen, stopped or full.
    if (const pid_t pid = server_pid(); pid > 0) kill(pid, SIGCONT);
    if (!server_answers()) fixture("restart");
    admin_sql("SET GLOBAL max_connections = 151");
  }
};

// The wire between the service and the server.
enum class Wire { plain, tls };
const char* name_of(Wire w) { return w == Wire::tls ? "tls" : "plain"; }
// How GoogleTest shows the case's parameter, in ctest's names too.
void PrintTo(Wire w, std::ostream* os) { *os << name_of(w); }

// A fault in the middle of a pass, over each wire.
class FaultOn : public Fault, public ::testing::WithParamInterface<Wire> {
 protected:
  // The service logging in to `port` over the case's wire. Under TLS the
  // fixture's CA checks the certificate, and the certificate's names hold
  // the host, 127.0.0.1.
  ServiceOptions wire_options(const std::string& port) {
    ServiceOptions o = options(port);
    if (GetParam() == Wire::tls) {
      o.settings = o.settings.value_or("") + "Dbsslmode = 'VERIFY_IDENTITY'\nDbsslca = '" +
                   gdtest::test_db().tls + "/ca.pem'\n";
    }
    return o;
  }

  // The table over kManyPairs; under TLS the server lets the service's
  // account in over TLS only, so that a connection without fails the case.
  void make_long_table() {
    make_table(kManyPairs);
    if (GetParam() == Wire::tls)
      admin_sql(std::string("ALTER USER '") + kUser + "'@'%' REQUIRE SSL");
  }

  // The service over kManyPairs, kMidPass marks into its first pass.
  std::expected<Service, std::string> start_into_a_long_pass() {
    make_long_table();
    auto s = Service::start(wire_options(gdtest::test_db().port));
    if (s && !s->wait_for(
                 [](const std::string&, const std::string& err) { return err.size() >= kMidPass; },
                 kLong)) {
      return std::unexpected("never reached the middle of a pass: " + s->err());
    }
    return s;
  }
};

INSTANTIATE_TEST_SUITE_P(Wires, FaultOn, ::testing::Values(Wire::plain, Wire::tls),
                         [](const auto& info) { return std::string(name_of(info.param)); });

TEST_F(Fault, ServerDownAtStartThenUp) {
  make_table(kFewPairs);
  fixture("stop");
  auto s = Service::start(options(gdtest::test_db().port));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(wait_asleep(*s));
  let_run(*s, 7s);  // a few more passes against the closed port
  EXPECT_TRUE(running(s->pid()));
  EXPECT_EQ(s->err(), "") << "a refused connection is not reported";
  fixture("restart");
  EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  expect_recovery(*s);
  EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
  finish(*s, "server down at start");
}

TEST_F(Fault, ServerRestartedBetweenPasses) {
  make_table(kFewPairs);
  auto s = Service::start(options(gdtest::test_db().port));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  // A pass with rows leaves two idle connections.
  ASSERT_TRUE(freeze_between_passes(*s));
  EXPECT_EQ(sockets_of(s->pid()).size(), 2U);
  fixture("restart");
  const std::size_t before = s->err().size();
  const std::int64_t value = add_new_hourly_row();
  const std::size_t marks = gdtest::delivered_rows(db_, gdtest::select_text(kDay, next_id_ - 2));
  s->signal(SIGCONT);
  // The restarted server closed both idle connections: the first pass after
  // it drops them before its select and copies over a new one.
  ASSERT_TRUE(s->wait_for(
      [&](const std::string&, const std::string& err) {
        const auto p = pieces(err.substr(before));
        return !p.empty() && !p.back().line && p.back().text.size() >= marks;
      },
      kLong))
      << s->err().substr(before);
  ASSERT_TRUE(wait_asleep(*s));
  const auto after = pieces(s->err().substr(before));
  ASSERT_EQ(after.size(), 1U) << s->err().substr(before);
  // The look-back may reach below the row before the new one.
  EXPECT_FALSE(after[0].line) << after[0].text;
  EXPECT_GE(after[0].text.size(), marks);
  const std::string v = std::to_string(value) + "\n";
  EXPECT_EQ(new_meter_day_values(), v + v);
  expect_next_pass_copies(*s);
  finish(*s, "server restarted between passes");
}

// The server ends in the middle of a pass, killed or shut down in order. The
// rest of the select's answer may already sit in the service's socket
// buffer; its updates would all fail, so the pass stops at the first and
// keeps its watermark, and the pass after recovery copies every row.
TEST_P(FaultOn, ServerEndsInThePass) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case c : {Case{"killed", SIGKILL}, Case{"shut down", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    next_id_ = 1;
    next_hour_ = 1;
    expected_.clear();
    auto s = start_into_a_long_pass();
    ASSERT_TRUE(s.has_value()) << s.error();
    const pid_t server = signal_server(c.signal);
    ASSERT_GT(server, 0);
    const std::size_t marks_at_end = s->err().size();
    ASSERT_TRUE(wait_asleep(*s));
    for (const std::string& line : client_lines(s->err())) {
      EXPECT_TRUE(closed_connection_text(line) || line.find("Server shutdown") != std::string::npos)
          << line;
    }
    while (running(server)) let_run(*s, 100ms);
    fixture("restart");
    EXPECT_GT(untouched_day_rows(), 0) << "the pass had ended before the server";
    expect_no_stale_row(*s, c.name);
    expect_recovery(*s);
    std::cout << "[fault] server " << c.name << " after " << marks_at_end << " marks\n";
    finish(*s, c.name);
  }
}

TEST_P(FaultOn, ServerFrozenInThePass) {
  auto s = start_into_a_long_pass();
  ASSERT_TRUE(s.has_value()) << s.error();
  const pid_t server = signal_server(SIGSTOP);
  ASSERT_GT(server, 0);
  // 8 s is 800 s of the service's sped-up clock: it still waits, in the
  // pass, bounded only by its sockets' 600 s of real time.
  let_run(*s, 1s);
  const std::string frozen = s->err();
  let_run(*s, 8s);
  EXPECT_EQ(s->err(), frozen) << "marks while the server was frozen";
  EXPECT_TRUE(running(s->pid()));
  EXPECT_FALSE(asleep(s->pid())) << "the pass gave up on a frozen server";
  const auto sockets = sockets_of(s->pid());
  EXPECT_EQ(sockets.size(), 2U);
  for (const PeerSocket& socket : sockets) {
    EXPECT_EQ(socket.receive_bound, 600);
    EXPECT_EQ(socket.send_bound, 600);
  }
  ASSERT_EQ(kill(server, SIGCONT), 0);
  // The same pass goes on and finishes as if nothing had happened.
  EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
  expect_next_pass_copies(*s);
  std::cout << "[fault] frozen after " << frozen.size() << " marks\n";
  finish(*s, "server frozen in the pass");
}

// A relay to the server whose first connection, the select's, passes on
// only the first 64 KiB of the answer until release(). The whole answer
// would sit in the service's socket buffer long before a fault; held back,
// the service waits on the select in mid-result.
class HeldSelect {
 public:
  explicit HeldSelect(const std::string& netns = "")
      : relay_(gdtest::test_db().port, hooks(), netns) {}

  gdtest::Relay& relay() { return relay_; }
  void release() {
    limit_ = SIZE_MAX;
    relay_.wake();
  }
  // The service has marks out and waits for more of the select's answer.
  bool waits_in_it(Service& s) const {
    int select_fd = -1;
    return s.wait_for(
        [&](const std::string&, const std::string& err) {
          for (const PeerSocket& socket : sockets_of(s.pid())) {
            if (socket.local_port == client_port_) select_fd = socket.fd;
          }
          return !err.empty() && select_fd >= 0 && reading(s.pid(), select_fd);
        },
        kLong);
  }

 private:
  gdtest::Relay::Hooks hooks() {
    gdtest::Relay::Hooks h;
    h.on_accept = [this](int conn, int client_port) {
      if (conn == 0) client_port_ = client_port;
    };
    h.server_allowance = [this](int conn) { return conn == 0 ? limit_.load() : SIZE_MAX; };
    return h;
  }

  std::atomic<std::size_t> limit_{std::size_t{64} * 1024};
  std::atomic<int> client_port_{0};  // of the first connection; 0 before it came
  gdtest::Relay relay_;              // last: its threads end before what they use goes
};

TEST_P(FaultOn, ConnectionResetInThePass) {
  make_long_table();
  // The service waits on the select in mid-result, while its update
  // connection is idle.
  HeldSelect held;
  gdtest::Relay& relay = held.relay();
  ASSERT_FALSE(relay.port().empty());
  auto s = Service::start(wire_options(relay.port()));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(held.waits_in_it(*s)) << s->err();
  const std::size_t marks_at_reset = s->err().size();
  relay.reset_all();
  EXPECT_EQ(relay.resets(), 2);
  ASSERT_TRUE(wait_asleep(*s));
  const auto lines = client_lines(s->err());
  ASSERT_EQ(lines.size(), 1U) << s->err();
  EXPECT_NE(lines[0].find("read: Connection reset by peer"), std::string::npos) << lines[0];
  EXPECT_GT(untouched_day_rows(), 0) << "the pass had ended before the reset";
  // The rows after the break are selected again, over new connections.
  expect_no_stale_row(*s, "connection reset");
  expect_recovery(*s);
  std::cout << "[fault] reset after " << marks_at_reset << " marks\n";
  finish(*s, "connection reset in the pass");
}

// A network namespace of the test's own, its loopback up, with one SYN
// retry: a connection attempt that gets no answer times out after about
// 3 s instead of the system's two minutes.
class NetNamespace {
 public:
  NetNamespace() : name_("gd_fault_" + std::to_string(getpid())) {
    const std::string n = "'" + name_ + "'";
    (void)run_shell("ip netns del " + n + " 2>/dev/null");
    auto [rc, out] =
        run_shell("ip netns add " + n + " && ip -n " + n + " link set lo up" +
                  " && ip netns exec " + n + " sysctl -qw net.ipv4.tcp_syn_retries=1 2>&1");
    ok_ = rc == 0;
    error_ = out;
  }
  ~NetNamespace() { (void)run_shell("ip netns del '" + name_ + "' 2>/dev/null"); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// The update connection breaks and the host stops answering connection
// attempts while the select's result is still being read. The first update
// that cannot get a connection ends the pass, after the connect time-outs
// of its own attempts, instead of every remaining row waiting for its own.
TEST_F(Fault, HostVanishesInThePass) {
  make_table(kManyPairs);
  NetNamespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  HeldSelect held(ns.path());
  gdtest::Relay& relay = held.relay();
  ASSERT_FALSE(relay.port().empty());
  gdtest::ServiceOptions o = options(relay.port());
  o.netns = ns.path();
  auto s = Service::start(o);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(held.waits_in_it(*s)) << s->err();
  relay.stop_accepting();
  relay.reset_all_but(0);
  // Marks written before it blocked may still be in the pipe; the held
  // select keeps it from writing more.
  s->drain();
  const std::size_t marks_before = s->err().size();
  const auto released = std::chrono::steady_clock::now();
  held.release();
  ASSERT_TRUE(wait_asleep(*s)) << "the pass went on: " << s->err().substr(marks_before);
  const auto took = std::chrono::steady_clock::now() - released;
  // Marks up to the next accepted row (summary rows may come first), whose
  // update found no connection; then nothing but the client's lines.
  const auto after = pieces(s->err().substr(marks_before));
  ASSERT_FALSE(after.empty());
  EXPECT_FALSE(after[0].line);
  EXPECT_GE(after[0].text.size(), 1U);
  EXPECT_LE(after[0].text.size(), 3U) << "rows went on after the first failed update";
  int timed_out = 0;
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].line) << "marks after the pass gave up: " << after[i].text;
    if (after[i].text.find("net.Error from Dial()': ") != std::string::npos &&
        after[i].text.find("timed out") != std::string::npos) {
      ++timed_out;
    }
  }
  EXPECT_EQ(timed_out, 2) << "the second and third attempt dial; the first found the reset";
  EXPECT_GT(untouched_day_rows(), 0) << "the pass had ended before the host vanished";
  relay.resume_accepting();
  expect_no_stale_row(*s, "host vanished");
  expect_recovery(*s);
  std::cout << "[fault] host vanished after " << marks_before << " marks; the pass ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms later\n";
  finish(*s, "host vanished in the pass");
}

TEST_F(Fault, MaxConnectionsReachedThenFreed) {
  make_table(kFewPairs);
  admin_sql("SET GLOBAL max_connections = 10");  // the least MariaDB takes
  const std::string other = "gd_fault_other";
  admin_sql("DROP USER IF EXISTS '" + other + "'@'%'; CREATE USER '" + other +
            "'@'%' IDENTIFIED BY 'other-pw'; GRANT SELECT ON " + db_ + ".* TO '" + other + "'@'%'");
  {
    const mysql::Settings others = gdtest::client_settings(other, "other-pw", {.database = db_});
    mysql::Pool pool(others);
    // Each open result holds a connection of its own.
    std::vector<mysql::Rows> held;
    for (int i = 0; i < 50; ++i) {
      auto rows = pool.query("SELECT id FROM meterdatahour");
      if (!rows) {
        ASSERT_EQ(rows.error().server_code, 1040) << rows.error().message;
        break;
      }
      ASSERT_TRUE(rows->next());
      held.push_back(std::move(*rows));
    }
    ASSERT_FALSE(held.empty());
    auto s = Service::start(options(gdtest::test_db().port));
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(wait_asleep(*s));
    let_run(*s, 7s);  // a few more passes, all turned away
    EXPECT_TRUE(running(s->pid()));
    EXPECT_EQ(s->err(), "") << "a full server is not reported";
    EXPECT_EQ(untouched_day_rows(), 2 * (kFewPairs + 1));
    std::cout << "[fault] other clients held " << held.size() << " connections\n";
    held.clear();
    pool = mysql::Pool(others);  // closes the idle ones

    EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
    expect_recovery(*s);
    EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
    finish(*s, "max_connections reached, then freed");
  }
}

TEST_F(Fault, WrongPasswordFixedAtTheServer) {
  make_table(kFewPairs, "not-the-configured-one");
  auto s = Service::start(options(gdtest::test_db().port));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(wait_asleep(*s));
  let_run(*s, 7s);  // a few more refused logins
  EXPECT_TRUE(running(s->pid()));
  EXPECT_EQ(s->err(), "") << "a refused login is not reported";
  EXPECT_EQ(untouched_day_rows(), 2 * (kFewPairs + 1));
  admin_sql(std::string("ALTER USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword + "'");
  EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  expect_recovery(*s);
  EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
  finish(*s, "wrong password fixed at the server");
}

}  // namespace
