// Reads the fixture's env file and drives the server through the mariadb client.
#include "db.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "stderr_capture.h"

namespace gdtest {
namespace {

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
  db.tls = kv["GD_DB_TLS"];
  return db;
}

}  // namespace

std::string shell_quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) {
    if (c == '\'') {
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
  int rc = pclose(p);
  return {rc, out};
}

std::string read_text_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

AdminOn::AdminOn(std::string socket, std::string session)
    : outer_(admin_target), socket_(std::move(socket)), session_(std::move(session)) {
  admin_target = this;
}

AdminOn::~AdminOn() { admin_target = outer_; }

const TestDb& test_db() {
  static const TestDb db = load();
  if (db.port.empty()) ADD_FAILURE() << "no test database: run the tests through ctest";
  return db;
}

mysql::Settings client_settings(const std::string& user, const std::string& password,
                                const ClientAt& at) {
  mysql::Settings s;
  s.host = "127.0.0.1";
  s.port = at.port.empty() ? test_db().port : at.port;
  s.user = user;
  s.password = password;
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
  EXPECT_EQ(rc, 0) << "admin SQL failed: " << sql << "\n" << out;
  return out;
}

std::string general_log() { return read_text_file(test_db().general_log); }

void restart_db() {
  const TestDb& db = test_db();
  auto [rc, out] = run_shell(shell_quote(db.fixture) + " restart " + shell_quote(db.dir) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
}

}  // namespace gdtest
