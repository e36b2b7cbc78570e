// Properties of the client's connections and of its standard error lines
// that only the process itself can see: socket options, descriptor
// exhaustion, a closed pipe on standard error.
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"

namespace {

using mysqldb::db_settings;
using mysqldb::describe;
using mysqldb::fetch_all;

// Peer port of a TCP socket, or -1.
int peer_port(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return -1;
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return -1;
}

TEST(Connection, KeepAliveIsOn) {
  std::string user = mysqldb::native_user("gdc_keep", "pw");
  mysql::Pool pool(db_settings(user, "pw"));
  auto rows = pool.query("SELECT seq FROM seq_1_to_2");
  ASSERT_TRUE(rows.has_value()) << describe(rows.error());
  auto n = pool.exec("SET @gdc = 1");  // a second connection while the first is busy
  ASSERT_TRUE(n.has_value()) << describe(n.error());
  int server_port = std::stoi(gdtest::test_db().port);
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::atoi(entry.path().filename().c_str());
    struct stat st{};
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || peer_port(fd) != server_port) continue;
    ++found;
    int on = 0;
    socklen_t len = sizeof on;
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len), 0);
    EXPECT_NE(on, 0) << "fd " << fd;
  }
  EXPECT_EQ(found, 2);
}

// A server that stops answering fails the statement once the stall bound
// passes, like a failed read; the late answer must not reach a later
// statement, so that connection is not used again.
TEST(Connection, StalledAnswerFailsLikeAFailedRead) {
  std::string user = mysqldb::native_user("gdc_stall", "pw");
  mysqldb::LogSince log;
  mysql::Settings s = db_settings(user, "pw");
  s.io_stall_limit = std::chrono::milliseconds(500);
  mysql::Pool pool(s);
  auto warm = fetch_all(pool, "SELECT 1");
  ASSERT_TRUE(warm.has_value()) << describe(warm.error());

  mysqldb::StderrCapture err;
  auto start = std::chrono::steady_clock::now();
  auto n = pool.exec("DO SLEEP(4)");
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(n.has_value()) << "the stall bound did not apply";
  EXPECT_EQ(n.error().kind, mysql::ErrorKind::io) << describe(n.error());
  EXPECT_LT(waited, std::chrono::seconds(3));
  EXPECT_EQ(err.client_lines().size(), 1u) << err.text();

  auto next = fetch_all(pool, "SELECT 'next'");
  ASSERT_TRUE(next.has_value()) << describe(next.error());
  EXPECT_EQ(*next, (std::vector<mysqldb::Row>{{"next"}}));
  const std::vector<std::uint64_t> threads = log.connects_of(user);
  EXPECT_EQ(threads.size(), 2u) << "the stalled connection was used again";
  // The server is still in the sleep the client gave up on; ended here, so
  // that it holds no connection into the tests that follow.
  ASSERT_FALSE(threads.empty());
  const std::string stalled = std::to_string(threads.front());
  (void)gdtest::try_admin_sql("KILL " + stalled);  // fails only if it has ended
  EXPECT_TRUE(mysqldb::eventually([&] {
    return gdtest::admin_sql("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                             stalled) == "0\n";
  }));
}

// Running out of descriptors is a temporary failure: three attempts, a
// line for each, and the pool works again once descriptors are free.
TEST(Connection, NoFreeDescriptorIsRetried) {
  std::string user = mysqldb::native_user("gdc_nofd", "pw");
  auto outcome = mysqldb::run_in_child([&]() -> std::string {
    mysql::Pool pool(db_settings(user, "pw"));
    mysqldb::StderrCapture err;
    int lowest = open("/dev/null", O_RDONLY);
    if (lowest < 0 || close(lowest) != 0) return "no descriptor to start with";
    rlimit old{};
    if (getrlimit(RLIMIT_NOFILE, &old) != 0) return "getrlimit failed";
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(lowest);
    if (setrlimit(RLIMIT_NOFILE, &tight) != 0) return "setrlimit failed";
    auto rows = pool.query("SELECT 1");
    if (setrlimit(RLIMIT_NOFILE, &old) != 0) return "restoring the limit failed";
    if (rows) return "connected without a free descriptor";
    std::string out;
    for (const std::string& line : err.client_lines()) out += mysqldb::marked_text(line) + "\n";
    auto again = fetch_all(pool, "SELECT 1");
    out += again ? "then ok" : "then " + describe(again.error());
    return out;
  });
  ASSERT_TRUE(outcome.exited) << outcome.text;
  std::vector<std::string> lines;
  std::string rest = outcome.text;
  for (std::size_t nl = rest.find('\n'); nl != std::string::npos; nl = rest.find('\n')) {
    lines.push_back(rest.substr(0, nl));
    rest.erase(0, nl + 1);
  }
  EXPECT_EQ(rest, "then ok");
  ASSERT_EQ(lines.size(), 3u) << outcome.text;
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(line, "dial: net.Error from Dial()': socket: Too many open files");
  }
}

// The client's line on a standard error whose reader has gone ends the
// process with SIGPIPE; the client must not have set it aside.
TEST(Connection, LineOnAClosedPipeEndsTheProcess) {
  mysqldb::MethodUser account("gdc_pipe", "IDENTIFIED VIA ed25519 USING PASSWORD('pw')");
  const std::string& user = account.name();
  auto outcome = mysqldb::run_in_child([&]() -> std::string {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    (void)close(fds[0]);
    if (dup2(fds[1], 2) < 0) return "dup2 failed";
    (void)close(fds[1]);
    if (std::signal(SIGPIPE, SIG_DFL) == SIG_ERR) return "signal failed";
    mysql::Pool pool(db_settings(user, "pw"));
    auto rows = pool.query("SELECT 1");  // the server switches to client_ed25519
    return rows ? "logged in" : "lived on after: " + describe(rows.error());
  });
  EXPECT_FALSE(outcome.exited) << outcome.text;
  EXPECT_EQ(outcome.signal, SIGPIPE) << outcome.text;
}

}  // namespace
