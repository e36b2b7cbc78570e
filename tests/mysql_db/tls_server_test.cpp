// TLS cases that change what their server presents or requires, on a server
// of their own: a certificate for another name, an expired one (put in
// place with FLUSH SSL), and require_secure_transport.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"
#include "tls_support.h"

namespace {

using mysql::TlsMode;
using mysqldb::describe;
using mysqldb::fixture_pem;
using mysqldb::fixture_tls;

// The server presents the fixture's pair `stem` (.pem/.key) for as long as
// this lives, then its own again.
class Presenting {
 public:
  explicit Presenting(const std::string& stem) { serve(stem); }
  ~Presenting() { serve("server"); }
  Presenting(const Presenting&) = delete;
  Presenting& operator=(const Presenting&) = delete;

 private:
  static void serve(const std::string& stem) {
    const std::string dir = gdtest::test_db().tls;
    EXPECT_TRUE(mysqldb::rewrite_file(dir + "/served.pem", fixture_pem(stem + ".pem")));
    EXPECT_TRUE(mysqldb::rewrite_file(dir + "/served.key", fixture_pem(stem + ".key")));
    gdtest::admin_sql("FLUSH SSL");
  }
};

struct Refused {
  const char* name;
  const char* pair;  // what the server presents
  TlsMode mode;
  const char* host;
  std::string line;  // from the place mark on
};

TEST(TlsServer, RefusedCertificatesOneLineNothingSent) {
  const std::string user = mysqldb::native_user("gdc_tls_ref", "tls-pw");
  const Refused cases[] = {
      {"another name, by name", "other-name", TlsMode::verify_identity, "localhost",
       "login: server certificate refused: hostname mismatch (localhost is not among: "
       "DNS:db.other.example)"},
      {"another name, by address", "other-name", TlsMode::verify_identity, "127.0.0.1",
       "login: server certificate refused: IP address mismatch (127.0.0.1 is not among: "
       "DNS:db.other.example)"},
      {"expired", "expired", TlsMode::verify_ca, "127.0.0.1",
       "login: server certificate refused: certificate has expired"},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(c.name);
    const Presenting presenting(c.pair);
    mysql::Settings s = mysqldb::db_settings(user, "tls-pw");
    s.host = c.host;
    s.tls = fixture_tls(c.mode);
    mysql::Pool pool(s);
    mysql::Error error;
    EXPECT_EQ(mysqldb::refused_tls_login(pool, user, error), c.line);
  }
  // Its own certificate back, the same settings log in.
  mysql::Settings s = mysqldb::db_settings(user, "tls-pw");
  s.host = "localhost";
  s.tls = fixture_tls(TlsMode::verify_identity);
  mysql::Pool pool(s);
  auto rows = mysqldb::fetch_all(pool, "SELECT 1");
  EXPECT_TRUE(rows.has_value()) << describe(rows.error());
}

TEST(TlsServer, SecureTransportRequiredLogsInOnlyOverTls) {
  const std::string user = mysqldb::native_user("gdc_tls_req", "tls-pw");
  const mysqldb::GlobalSetting secure("require_secure_transport", "ON");
  for (const TlsMode mode : {TlsMode::disabled, TlsMode::required}) {
    SCOPED_TRACE(static_cast<int>(mode));
    mysql::Settings s = mysqldb::db_settings(user, "tls-pw");
    s.tls = fixture_tls(mode, "");
    mysql::Pool pool(s);
    auto rows = mysqldb::fetch_all(pool, "SELECT 1");
    EXPECT_EQ(rows.has_value(), mode != TlsMode::disabled)
        << (rows ? "logged in" : describe(rows.error()));
  }
}

}  // namespace
