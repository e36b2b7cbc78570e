// The throwaway MariaDB server that ctest starts for the tests (see
// scripts/mariadb-fixture): where it listens, an admin shell, its query log.
#pragma once

#include <string>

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
};

// The running fixture; fails the calling test (ADD_FAILURE) and returns an
// empty record when ctest did not provide one.
const TestDb& test_db();

// Runs SQL as the server's root over its socket with the mariadb client;
// gives the tab-separated output without column names. Failing SQL fails
// the calling test.
std::string admin_sql(const std::string& sql);

// Whole general query log as it stands now.
std::string general_log();

// Restarts the server on the same port (connections are dropped).
void restart_db();

}  // namespace gdtest
