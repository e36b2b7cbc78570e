// Reads the fixture's env file and drives the server through the mariadb client.
#include "db.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "stderr_capture.h"

namespace gdtest {
namespace {

// The fixture's record is loaded once by test_db, from the file that GD_DB_ENV names. Admin SQL
// goes through try_admin_sql, which runs the mariadb client in a shell; admin_target points to the
// innermost live AdminOn and diverts it to that scope's socket and session text. The query log is
// read whole, split by log_entries and narrowed to some connections by general_log_on.
// admin_target is one unlocked global, so AdminOn scopes and admin SQL must not run on several
// threads at once.
const AdminOn* admin_target = nullptr;

TestDb load() {
  TestDb db;
  const char* env = getenv("GD_DB_ENV");
  if (env == nullptr) return db;
  std::ifstream f(env);
  std::map<std::string, std::string> kv;
  std::string line;
  while (std::getline(f, line)) {
    auto eq = line.find('=');
    if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
  }
  db.port = kv["GD_DB_PORT"];
  db.socket = kv["GD_DB_SOCKET"];
  db.general_log = kv["GD_DB_LOG"];
  db.user = kv["GD_DB_USER"];
  db.password = kv["GD_DB_PASS"];
  db.database = kv["GD_DB_NAME"];
  db.dir = kv["GD_DB_DIR"];
  db.fixture = kv["GD_DB_FIXTURE"];
  db.skip = kv["GD_DB_SKIP"];
  db.product = kv["GD_DB_PRODUCT"].empty() ? "mariadb" : kv["GD_DB_PRODUCT"];
  db.tls = kv["GD_DB_TLS"];
  return db;
}

}  // namespace

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and a new one opened: it's becomes 'it'\''s'.
      q += "'\\''";
    } else {
      q += c;
    }
  }
  return q + "'";
}

std::pair<int, std::string> run_shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  // pclose gives a wait status, not the bare exit code: a command that exits with 1 yields 256
  // here.
  int rc = pclose(p);
  return {rc, out};
}

std::string read_text_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Each scope remembers the one it replaces, and the destructor puts it back, so scopes must end in
// the reverse order of their creation.
AdminOn::AdminOn(std::string socket, std::string session)
    : outer_(admin_target), socket_(std::move(socket)), session_(std::move(session)) {
  admin_target = this;
}

AdminOn::~AdminOn() { admin_target = outer_; }

const TestDb& test_db() {
  static const TestDb db = load();
  if (db.port.empty() && db.skip.empty()) {
    ADD_FAILURE() << "no test database: run the tests through ctest";
  }
  return db;
}

mysql::Settings client_settings(const std::string& user, const std::string& password,
                                const ClientAt& at) {
  mysql::Settings s;
  s.host = "127.0.0.1";
  s.port = at.port.empty() ? test_db().port : at.port;
  s.user = user;
  s.password = password;
  // Only nullopt falls back to the test database; an empty string counts as given.
  s.database = at.database.value_or(test_db().database);
  s.local_time = fixed_local_time;
  s.io_stall_limit = at.io_stall_limit;
  return s;
}

std::pair<int, std::string> try_admin_sql(const std::string& sql) {
  const std::string socket = admin_target != nullptr ? admin_target->socket_ : test_db().socket;
  const std::string session = admin_target != nullptr ? admin_target->session_ : "";
  // The character set is named: taken from the locale, it would depend on
  // the caller's environment.
  return run_shell("mariadb --no-defaults --default-character-set=utf8mb4 -uroot -N -B --socket=" +
                   shell_quote(socket) + " -e " + shell_quote(session + sql) + " 2>&1");
}

std::string admin_sql(const std::string& sql) {
  auto [rc, out] = try_admin_sql(sql);
  // EXPECT_EQ lets the caller go on after a failure; ASSERT_EQ would not compile in a function
  // that returns a value.
  EXPECT_EQ(rc, 0) << "admin SQL failed: " << sql << "\n" << out;
  return out;
}

std::string admin_value(const std::string& sql) {
  std::string v = admin_sql(sql);
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

std::string sql_literal(std::string_view text) {
  std::string q = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') q += '\\';
    q += c;
  }
  return q + "'";
}

GlobalSetting::GlobalSetting(std::string name, const std::string& value)
    : name_(std::move(name)), old_(admin_value("SELECT @@GLOBAL." + name_)) {
  admin_sql("SET GLOBAL " + name_ + " = " + value);
}

GlobalSetting::~GlobalSetting() {
  // A number as such: MySQL takes no text for a numeric variable.
  const bool number = !old_.empty() && old_.find_first_not_of("0123456789") == std::string::npos;
  admin_sql("SET GLOBAL " + name_ + " = " + (number ? old_ : sql_literal(old_)));
}

std::string general_log() { return read_text_file(test_db().general_log); }

namespace {

bool all_of(std::string_view s, std::string_view allowed) {
  return s.find_first_not_of(allowed) == std::string_view::npos;
}

// "<YYMMDD H:MM:SS>\t<spaces><id> <Command>\t<argument>", the time stamp
// being present only on the first entry of its second.
bool parse_entry(std::string_view line, LogEntry& e) {
  std::size_t tab = line.find('\t');
  // An empty prefix passes as well, as in an entry without a time stamp, which begins with a tab.
  if (tab == std::string_view::npos || !all_of(line.substr(0, tab), "0123456789 :")) return false;
  // For "\t\t    5 Query\tSELECT 1" this finds the 5, and the steps below give thread 5, command
  // "Query" and argument "SELECT 1".
  std::size_t i = line.find_first_not_of("\t ", tab);
  if (i == std::string_view::npos) return false;
  std::size_t id_end = line.find_first_not_of("0123456789", i);
  if (id_end == i || id_end == std::string_view::npos || line[id_end] != ' ') return false;
  std::size_t cmd_end = line.find('\t', id_end + 1);
  if (cmd_end == std::string_view::npos) return false;
  e.thread = std::stoull(std::string(line.substr(i, id_end - i)));
  e.command = std::string(line.substr(id_end + 1, cmd_end - id_end - 1));
  e.argument = std::string(line.substr(cmd_end + 1));
  return true;
}

}  // namespace

std::vector<LogEntry> log_entries(std::string_view text) {
  std::vector<LogEntry> out;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    // A last line without a line feed needs its own case: npos + 1 wraps to 0, nothing would be
    // removed and the loop would not end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    LogEntry e;
    if (parse_entry(line, e)) {
      // Lines ahead of the first entry belong to no statement and are dropped.
      out.push_back(std::move(e));
    } else if (!out.empty()) {
      out.back().argument += "\n";  // a statement of several lines
      out.back().argument += line;
    }
  }
  return out;
}

std::string general_log_on(std::string_view database, std::size_t from) {
  // The words on both sides keep a database "gd" from matching a login to "gd2".
  const std::string on = " on " + std::string(database) + " using ";
  std::set<std::uint64_t> threads;
  std::string out;
  const std::string log = general_log();
  // substr throws when it starts past the end, so from is capped at the log's size. A connection
  // whose Connect entry lies before from is left out, even if it sends statements later.
  for (const LogEntry& e : log_entries(std::string_view(log).substr(std::min(from, log.size())))) {
    if (e.command == "Connect" && e.argument.find(on) != std::string::npos)
      threads.insert(e.thread);
    if (!threads.contains(e.thread)) continue;
    out += e.command;
    out += '\t';
    out += e.argument;
    out += '\n';
  }
  return out;
}

void restart_db() {
  const TestDb& db = test_db();
  auto [rc, out] = run_shell(shell_quote(db.fixture) + " restart " + shell_quote(db.dir) + " 2>&1");
  // ASSERT_EQ leaves only this function; the calling test goes on unless it checks for the
  // failure.
  ASSERT_EQ(rc, 0) << out;
}

}  // namespace gdtest
