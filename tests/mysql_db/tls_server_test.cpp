// TLS cases that change what their server presents or requires, on a server
// of their own: certificates for other names or none, an expired one (put
// in place with FLUSH SSL), and require_secure_transport.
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

// Resolved in the children below as the fixture's own address: the names
// of the wildcard cases.
const char* const kHosts = "127.0.0.1 localhost\n127.0.0.1 db.example.test\n";

// A login of `user` with `s` in a child that finds db.example.test on this
// machine: "logged in, " and the TLS summary, or the one client line of a
// refusal from its place mark on, or what else happened.
std::string login_outcome(const mysql::Settings& s, const std::string& user) {
  const auto outcome = mysqldb::run_with_files(
      {{"/etc/hosts", kHosts}}, [&](const std::vector<std::string>&) -> std::string {
        const mysqldb::LogSince log;
        mysqldb::StderrCapture err;
        mysql::Pool pool(s);
        auto rows = pool.query("SELECT 1");
        if (rows) {
          rows->close();
          return "logged in, " + std::string(pool.tls_summary());
        }
        if (rows.error().kind != mysql::ErrorKind::auth) return describe(rows.error());
        if (!log.connects_of(user).empty()) return "the login went out";
        const auto lines = err.client_lines();
        if (lines.size() != 1) return "not one line: " + err.text();
        std::string line = mysqldb::marked_text(lines[0]);
        if ("login: " + rows.error().message != line) return "error and line differ: " + line;
        return line;
      });
  return outcome.exited ? outcome.text : "child killed: " + outcome.text;
}

struct Case {
  const char* name;
  const char* pair;  // what the server presents
  TlsMode mode;
  const char* host;
  std::string outcome;  // login_outcome's
};

// VERIFY_IDENTITY looks at the certificate's alternative names alone: never
// its subject's CN, a wildcard only as a whole label, an address only among
// the IP names.
TEST(TlsServer, HostMatchedAgainstTheAlternativeNamesOnly) {
  const std::string user = mysqldb::native_user("gdc_tls_ref", "tls-pw");
  const std::string mismatch = "login: server certificate refused: hostname mismatch ";
  const std::string ip_mismatch = "login: server certificate refused: IP address mismatch ";
  const Case cases[] = {
      {"another name, by name", "other-name", TlsMode::verify_identity, "localhost",
       mismatch + "(localhost is not among: DNS:db.other.example)"},
      {"another name, by address", "other-name", TlsMode::verify_identity, "127.0.0.1",
       ip_mismatch + "(127.0.0.1 is not among: DNS:db.other.example)"},
      {"expired", "expired", TlsMode::verify_ca, "127.0.0.1",
       "login: server certificate refused: certificate has expired"},
      {"only a CN of the name", "cn-only", TlsMode::verify_identity, "localhost",
       mismatch + "(the certificate has no DNS or IP name; its subject CN=localhost is not one)"},
      {"only a wildcard CN", "cn-wildcard", TlsMode::verify_identity, "db.example.test",
       mismatch +
           "(the certificate has no DNS or IP name; its subject CN=*.example.test is not one)"},
      {"only an address, by name", "ip-only", TlsMode::verify_identity, "localhost",
       mismatch + "(localhost is not among: IP:127.0.0.1)"},
      {"partial wildcard", "partial-wildcard", TlsMode::verify_identity, "db.example.test",
       mismatch + "(db.example.test is not among: DNS:d*.example.test)"},
      {"an address spelt as a DNS name", "dns-address", TlsMode::verify_identity, "127.0.0.1",
       ip_mismatch + "(127.0.0.1 is not among: DNS:127.0.0.1)"},
      // Each name the host matches, as the summary names it.
      {"whole wildcard", "wildcard", TlsMode::verify_identity, "db.example.test",
       "logged in, TLSv1.3, TLS_AES_256_GCM_SHA384, verified DNS:*.example.test"},
      {"only an address, by address", "ip-only", TlsMode::verify_identity, "127.0.0.1",
       "logged in, TLSv1.3, TLS_AES_256_GCM_SHA384, verified IP:127.0.0.1"},
      {"only a CN, host not checked", "cn-only", TlsMode::verify_ca, "localhost",
       "logged in, TLSv1.3, TLS_AES_256_GCM_SHA384, certificate verified, host not checked"},
      {"its own, by name", "server", TlsMode::verify_identity, "localhost",
       "logged in, TLSv1.3, TLS_AES_256_GCM_SHA384, verified DNS:localhost"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Presenting presenting(c.pair);
    mysql::Settings s = mysqldb::db_settings(user, "tls-pw");
    s.host = c.host;
    s.tls = fixture_tls(c.mode);
    EXPECT_EQ(login_outcome(s, user), c.outcome);
  }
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
