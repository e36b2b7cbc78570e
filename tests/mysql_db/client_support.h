// Helpers for driving the MySQL client against the fixture server: accounts
// of a test's own, whole results, the general query log read from a
// recorded position, and standard error captured around a call.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db.h"
#include "mysql_client.h"

#include "stderr_capture.h"
#include "waits.h"

namespace mysqldb {

// A name no other test (or earlier run against the same data) uses.
std::string unique_name(std::string_view stem);

using gdtest::sql_literal;

// gdtest::client_settings on the fixture's port and its database gd_test.
mysql::Settings db_settings(const std::string& user, const std::string& password);

// A fresh mysql_native_password user with the given password, granted
// everything on gd_test.
std::string native_user(std::string_view stem, const std::string& password);

// A fresh user authenticated by `auth` (e.g. "IDENTIFIED VIA ed25519 USING
// PASSWORD('x')"), granted everything on gd_test and dropped when this ends.
// For a user it does not know, the server plays a method picked from the
// name among those its accounts use: left behind, such an account would
// change what another test's unknown user meets.
class MethodUser {
 public:
  MethodUser(std::string_view stem, const std::string& auth);
  ~MethodUser();
  MethodUser(const MethodUser&) = delete;
  MethodUser& operator=(const MethodUser&) = delete;

  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

using Row = std::vector<std::optional<std::string>>;

// Runs the query and reads every row; a failure of the query or of a row
// is the error.
std::expected<std::vector<Row>, mysql::Error> fetch_all(mysql::Pool& pool, std::string_view sql);

// "kind=server code=1045 Access denied..." for assertion messages.
std::string describe(const mysql::Error& e);
std::string describe(const std::optional<mysql::Error>& e);

using gdtest::LogEntry;

// The general query log from the position it had when this was made.
class LogSince {
 public:
  LogSince();
  std::vector<LogEntry> entries() const;
  // Thread ids of the Connect entries of `user` (in log order).
  std::vector<std::uint64_t> connects_of(const std::string& user) const;
  // Entries of one thread.
  std::vector<LogEntry> of_thread(std::uint64_t thread) const;

 private:
  std::uint64_t offset_ = 0;
};

using gdtest::eventually;

using gdtest::marked_text;
using gdtest::StderrCapture;

using gdtest::GlobalSetting;

using gdtest::closed_port;

// How a child process ended and the text it handed back.
struct ChildOutcome {
  bool exited = false;  // else killed by `signal`
  int signal = 0;
  std::string text;
};

// Runs `body` in a forked child and brings back the text it returns.
ChildOutcome run_in_child(const std::function<std::string()>& body);

// Runs `body` in a forked child with a private mount namespace in which a
// temporary file holding `content` is bound over each `target`. The body
// gets those files' paths, to rewrite them in place.
struct FileOver {
  std::string target;
  std::string content;
};
ChildOutcome run_with_files(
    const std::vector<FileOver>& files,
    const std::function<std::string(const std::vector<std::string>&)>& body);

// Replaces the whole content of an existing file, keeping its inode.
bool rewrite_file(const std::string& path, const std::string& content);

}  // namespace mysqldb
