// Where the client connects: host and port forms, TCP service names, and
// addresses that cannot work.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql.h"

namespace {

using mysql::ErrorKind;
using mysqldb::describe;
using mysqldb::fetch_all;
using mysqldb::Row;
using mysqldb::settings_for;

std::string port() { return gdtest::test_db().port; }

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
      {"plus sign", "127.0.0.1", "+" + port()},
      {"leading zeros", "127.0.0.1", "00" + port()},
  };
  for (const Reachable& c : cases) {
    SCOPED_TRACE(c.name);
    std::string user = mysqldb::native_user("gdc_addr", "pw");
    mysqldb::LogSince log;
    mysql::Settings s = settings_for(user, "pw");
    s.host = c.host;
    s.port = c.port;
    mysql::Pool pool(s);
    auto rows = fetch_all(pool, "SELECT 1");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    std::vector<std::string> connects;
    for (const mysqldb::LogEntry& e : log.entries()) {
      if (e.command == "Connect" && e.argument.starts_with(user + "@")) {
        connects.push_back(e.argument);
      }
    }
    EXPECT_EQ(connects, std::vector<std::string>{user + "@127.0.0.1 on gd_test using TCP/IP"});
  }
}

struct Unreachable {
  const char* name;
  std::string host;
  std::string port;
};

TEST(Address, UnusableAddressesFailWithoutALine) {
  int p = std::stoi(port());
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
      {"unknown host", "gdc-no-such-host.invalid", port()},
      {"IPv6 loopback, server on IPv4 only", "[::1]", port()},
  };
  std::string user = mysqldb::native_user("gdc_noaddr", "pw");
  for (const Unreachable& c : cases) {
    SCOPED_TRACE(c.name);
    mysqldb::LogSince log;
    mysql::Settings s = settings_for(user, "pw");
    s.host = c.host;
    s.port = c.port;
    mysql::Pool pool(s);
    mysqldb::StderrCapture err;
    auto rows = pool.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "connected";
    EXPECT_EQ(rows.error().kind, ErrorKind::network) << describe(rows.error());
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
    EXPECT_TRUE(log.connects_of(user).empty());
    auto n = pool.exec("SELECT 1");
    EXPECT_FALSE(n.has_value()) << "connected on the second try";
  }
}

// Runs `body` in a child process that sees `services` as /etc/services;
// gives body's text, or what went wrong in setting the child up.
std::string with_services_file(const std::string& services,
                               const std::function<std::string()>& body) {
  char path[] = "/tmp/gdc-services-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return "mkstemp failed";
  bool written = write(fd, services.data(), services.size()) ==
                 static_cast<ssize_t>(services.size());
  close(fd);
  if (!written) return "writing the services file failed";
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(pipefd[0]);
    std::string out;
    if (unshare(CLONE_NEWNS) != 0) {
      out = "unshare failed";
    } else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      out = "making / private failed";
    } else if (mount(path, "/etc/services", nullptr, MS_BIND, nullptr) != 0) {
      out = "binding /etc/services failed";
    } else {
      out = body();
    }
    ssize_t ignored = write(pipefd[1], out.data(), out.size());
    (void)ignored;
    _exit(0);
  }
  close(pipefd[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(path);
  if (pid < 0) return "fork failed";
  if (!WIFEXITED(status)) return "child died: " + out;
  return out;
}

TEST(Address, PortByTcpServiceName) {
  struct Case {
    const char* name;
    const char* port;
    bool works;
  };
  const Case cases[] = {
      {"TCP service", "gdtestdb", true},
      {"name only known for UDP", "gdtestudp", false},
      {"name not in the file", "gdtestnone", false},
  };
  std::string user = mysqldb::native_user("gdc_svc", "pw");
  std::string services = "# test services\ngdtestdb\t" + port() + "/tcp\ngdtestudp\t" + port() +
                         "/udp\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string outcome = with_services_file(services, [&]() -> std::string {
      mysql::Settings s = settings_for(user, "pw");
      s.port = c.port;
      mysql::Pool pool(s);
      auto rows = fetch_all(pool, "SELECT 'via service'");
      if (!rows) return "failed: " + describe(rows.error());
      if (*rows != std::vector<Row>{{"via service"}}) return "wrong rows";
      return "ok";
    });
    if (c.works) {
      EXPECT_EQ(outcome, "ok");
    } else {
      EXPECT_TRUE(outcome.starts_with("failed: kind=network")) << outcome;
    }
  }
}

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
  mysql::Pool pool(settings_for(user, "pw"));
  auto rows = pool.query("SELECT seq FROM seq_1_to_2");
  ASSERT_TRUE(rows.has_value()) << describe(rows.error());
  auto n = pool.exec("SET @gdc = 1");  // a second connection while the first is busy
  ASSERT_TRUE(n.has_value()) << describe(n.error());
  int server_port = std::stoi(port());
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

}  // namespace
