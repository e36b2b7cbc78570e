// The throwaway MariaDB server that ctest starts for the tests (see
// scripts/mariadb-fixture): where it listens, the client's settings for it,
// an admin shell, its query log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mysql_client.h"

namespace gdtest {

struct TestDb {
  std::string port;
  std::string socket;
  std::string general_log;
  std::string user;  // may create users and grant
  std::string password;
  std::string database;  // an empty database the tests may use
  std::string dir;
  std::string fixture;  // path of the fixture script
  std::string tls;      // its certificates (scripts/mariadb-fixture names them)
  std::string product;  // "mariadb" or "mysql"
  // Why there is no server (scripts/chroot-fixture could not make its
  // root); empty when there is one.
  std::string skip;
};

// The running fixture; fails the calling test (ADD_FAILURE) and returns an
// empty record when ctest did not provide one.
const TestDb& test_db();

// Where a test's client goes; what is left out is the server's own. The
// braces keep g++ 12 quiet about a designated initializer that skips them.
struct ClientAt {
  std::string port{};  // NOLINT(readability-redundant-member-init); a relay's, say
  // NOLINTNEXTLINE(readability-redundant-member-init): else the test database
  std::optional<std::string> database{};
  std::chrono::milliseconds io_stall_limit = mysql::kIoStallLimit;
};

// Settings for user/password at 127.0.0.1, with the clock fixed_local_time
// gives, so that no line depends on the caller's time zone.
mysql::Settings client_settings(const std::string& user, const std::string& password,
                                const ClientAt& at = {});

// Runs SQL as the server's root over its socket with the mariadb client;
// gives the tab-separated output without column names. Failing SQL fails
// the calling test.
std::string admin_sql(const std::string& sql);
// admin_sql's single value, its line feed taken off.
std::string admin_value(const std::string& sql);
// `text` as an SQL string literal, quotes and backslashes escaped.
std::string sql_literal(std::string_view text);

// A server variable set globally for as long as it lives, then put back as
// it was (also when the test fails half-way).
class GlobalSetting {
 public:
  GlobalSetting(std::string name, const std::string& value);
  ~GlobalSetting();
  GlobalSetting(const GlobalSetting&) = delete;
  GlobalSetting& operator=(const GlobalSetting&) = delete;

 private:
  std::string name_;
  std::string old_;
};

// Admin statements of this scope's life go to the server at `socket`,
// each after `session` (e.g. "SET SESSION wsrep_sync_wait=1;"); scopes nest.
class AdminOn {
 public:
  AdminOn(std::string socket, std::string session);
  ~AdminOn();
  AdminOn(const AdminOn&) = delete;
  AdminOn& operator=(const AdminOn&) = delete;

 private:
  const AdminOn* outer_;
  std::string socket_;
  std::string session_;
  friend std::pair<int, std::string> try_admin_sql(const std::string& sql);
};

// admin_sql that lets the statement fail: the client's exit status and
// its output, error messages included.
std::pair<int, std::string> try_admin_sql(const std::string& sql);

// A shell command's exit status (as pclose gives it) and its stdout.
std::pair<int, std::string> run_shell(const std::string& cmd);
std::string shell_quote(const std::string& s);
// A whole file; empty when it cannot be read.
std::string read_text_file(const std::string& path);

// Whole general query log as it stands now.
std::string general_log();

// One entry of the general query log.
struct LogEntry {
  std::uint64_t thread = 0;
  std::string command;   // "Connect", "Query", "Quit", "Init DB", ...
  std::string argument;  // rest of the line
};
// The entries of general log text, a statement of several lines as one.
std::vector<LogEntry> log_entries(std::string_view text);
// The entries of the connections that logged in naming `database`, each as
// "Command\targument\n", from byte `from` of the log on: counted by
// statement text (which names no database), they are the suite's own,
// whatever runs beside it.
std::string general_log_on(std::string_view database, std::size_t from = 0);

// Restarts the server on the same port (connections are dropped).
void restart_db();

}  // namespace gdtest
