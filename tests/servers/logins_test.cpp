// Logging in to each server: the authentication methods it has, each TLS
// mode against the certificates it serves, accounts and settings that ask
// for TLS, and the methods the client refuses.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db.h"
#include "mysql_client.h"
#include "relay.h"
#include "servers.h"
#include "stderr_capture.h"

namespace {

using gdtest::servers::Account;
using gdtest::servers::admin_value;
using gdtest::servers::mysql_server;
using gdtest::servers::plugin_active;
using gdtest::servers::server_files;
using gdtest::servers::tls_file;
using gdtest::servers::tls_settings;
using From = gdtest::Relay::From;
using mysql::TlsMode;

const char* const kPassword = "servers-login-pw-5e2";

// The login's packets of each direction of each connection through a
// relay, their payloads: the server's up to its first OK, the client's but
// its commands (each of which begins a sequence at 0).
class Recorder {
 public:
  gdtest::Relay::Hooks hooks() {
    gdtest::Relay::Hooks h;
    h.on_bytes = [this](int conn, From from, std::string_view bytes) {
      const std::lock_guard lock(mu_);
      bytes_[{conn, from}] += bytes;
    };
    return h;
  }
  std::vector<std::string> login(int conn, From from) const {
    const std::lock_guard lock(mu_);
    std::vector<std::string> out;
    const auto it = bytes_.find({conn, from});
    if (it == bytes_.end()) return out;
    const std::string_view s = it->second;
    for (std::size_t at = 0; at + 4 <= s.size();) {
      const std::size_t n = std::size_t(std::uint8_t(s[at])) |
                            std::size_t(std::uint8_t(s[at + 1])) << 8 |
                            std::size_t(std::uint8_t(s[at + 2])) << 16;
      if (at + 4 + n > s.size()) break;
      const std::string_view payload = s.substr(at + 4, n);
      const bool command = s[at + 3] == 0;
      at += 4 + n;
      if (from == From::client && command) continue;
      out.emplace_back(payload);
      if (from == From::server && payload.starts_with('\0')) break;
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::pair<int, From>, std::string> bytes_;
};

bool has_payload(const std::vector<std::string>& payloads, std::string_view p) {
  for (const std::string& s : payloads) {
    if (s == p) return true;
  }
  return false;
}

bool has_key(const std::vector<std::string>& payloads) {
  for (const std::string& s : payloads) {
    if (s.starts_with("\x01-----BEGIN PUBLIC KEY-----")) return true;
  }
  return false;
}

struct Method {
  const char* name;
  const char* plugin;
  bool server_key;  // Settings::server_key_pem given
};

void PrintTo(const Method& m, std::ostream* os) { *os << m.name; }

class ServerLogin : public ::testing::TestWithParam<Method> {
 protected:
  void SetUp() override {
    if (!gdtest::test_db().skip.empty()) GTEST_SKIP() << gdtest::test_db().skip;
  }
};

// A login over plain TCP by the method, twice. caching_sha2_password's first
// login of an account is a full one, its password sent under the server's
// RSA key, which the client asks for unless it was given it; the second
// finds the account in the server's cache: the fast path, no key.
// sha256_password sends the password under the key every time.
TEST_P(ServerLogin, LogsInByTheMethod) {
  const Method& m = GetParam();
  if (!plugin_active(m.plugin)) {
    GTEST_SKIP() << gdtest::test_db().product << " here has no " << m.plugin;
  }
  Account account(std::string("gd_srv_") + m.name, m.plugin, kPassword);
  mysql::Settings s = gdtest::client_settings(account.name(), kPassword, {.database = ""});
  if (m.server_key) {
    s.server_key_pem = gdtest::read_text_file(server_files() + "/data/public_key.pem");
    ASSERT_NE(s.server_key_pem.find("BEGIN PUBLIC KEY"), std::string::npos);
  }
  const std::string plugin = m.plugin;
  const bool rsa = plugin == "caching_sha2_password" || plugin == "sha256_password";
  // What the client sends to ask for the key.
  const std::string ask = plugin == "caching_sha2_password" ? "\x02" : "\x01";
  Recorder recorder;
  gdtest::Relay relay(gdtest::test_db().port, recorder.hooks());
  ASSERT_FALSE(relay.port().empty());
  s.port = relay.port();
  for (int conn = 0; conn < 2; ++conn) {
    SCOPED_TRACE("login " + std::to_string(conn + 1));
    gdtest::StderrCapture err;
    {
      mysql::Pool pool(s);
      auto rows = pool.query("SELECT CURRENT_USER()");
      ASSERT_TRUE(rows.has_value()) << mysql::one_line(rows.error());
      ASSERT_TRUE(rows->next());
      EXPECT_EQ(rows->row()[0].value_or("NULL"), account.name() + "@%");
      EXPECT_EQ(pool.auth_method(), plugin);
    }
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
    const auto from_server = recorder.login(conn, From::server);
    const auto from_client = recorder.login(conn, From::client);
    if (plugin == "caching_sha2_password") {
      // 0x01 0x04: full authentication; 0x01 0x03: the fast path's success.
      EXPECT_EQ(has_payload(from_server, "\x01\x04"), conn == 0);
      EXPECT_EQ(has_payload(from_server, "\x01\x03"), conn == 1);
    }
    const bool full = rsa && (plugin == "sha256_password" || conn == 0);
    EXPECT_EQ(has_payload(from_client, ask), full && !m.server_key);
    EXPECT_EQ(has_key(from_server), full && !m.server_key);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Methods, ServerLogin,
    ::testing::Values(Method{"caching_sha2", "caching_sha2_password", false},
                      Method{"caching_sha2_key_given", "caching_sha2_password", true},
                      Method{"sha256", "sha256_password", false},
                      Method{"sha256_key_given", "sha256_password", true},
                      Method{"native", "mysql_native_password", false}),
    [](const ::testing::TestParamInfo<Method>& i) { return std::string(i.param.name); });

class ServerTls : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!gdtest::test_db().skip.empty()) GTEST_SKIP() << gdtest::test_db().skip;
  }
};

struct TlsCase {
  const char* name;
  mysql::Settings settings;
  bool logs_in;
  const char* error_part;  // of a refusal's message
};

// Logs in once per case; a refusal's message holds the case's part.
void run_cases(const std::vector<TlsCase>& cases) {
  for (const TlsCase& c : cases) {
    SCOPED_TRACE(c.name);
    gdtest::StderrCapture err;
    mysql::Pool pool(c.settings);
    auto rows = pool.query("SELECT 1");
    if (c.logs_in) {
      ASSERT_TRUE(rows.has_value()) << mysql::one_line(rows.error());
      EXPECT_FALSE(pool.tls_summary().empty());
      EXPECT_TRUE(err.client_lines().empty()) << err.text();
    } else {
      ASSERT_FALSE(rows.has_value()) << "logged in, " << pool.tls_summary();
      EXPECT_NE(rows.error().message.find(c.error_part), std::string::npos)
          << mysql::one_line(rows.error());
    }
  }
}

// Each mode against the test certificates the server serves (for
// 127.0.0.1, of the test CA), and an account that wants a client's
// certificate.
TEST_F(ServerTls, EachModeAgainstTheServedCertificate) {
  Account plain("gd_srv_tls", "", kPassword);
  Account x509("gd_srv_x509", "", kPassword, " REQUIRE X509");
  const std::string& p = plain.name();
  const std::string& x = x509.name();
  const std::string ca = tls_file("ca.pem");
  run_cases({
      {"REQUIRED", tls_settings(p, kPassword, TlsMode::required), true, ""},
      {"VERIFY_CA", tls_settings(p, kPassword, TlsMode::verify_ca, ca), true, ""},
      {"VERIFY_CA, another CA",
       tls_settings(p, kPassword, TlsMode::verify_ca, tls_file("other-ca.pem")), false,
       "certificate"},
      {"VERIFY_IDENTITY", tls_settings(p, kPassword, TlsMode::verify_identity, ca), true, ""},
      {"X509 account, the client's certificate",
       tls_settings(x, kPassword, TlsMode::verify_ca, ca, tls_file("client.pem"),
                    tls_file("client.key")),
       true, ""},
      {"X509 account, no certificate", tls_settings(x, kPassword, TlsMode::verify_ca, ca), false,
       "Access denied"},
      {"X509 account, plain", tls_settings(x, kPassword, TlsMode::disabled), false,
       "Access denied"},
  });
}

// With require_secure_transport the server refuses a plain login and takes
// one over TLS.
TEST_F(ServerTls, SecureTransportRequired) {
  Account account("gd_srv_secure", "", kPassword);
  const std::string& a = account.name();
  // MariaDB 10.11 refuses as it refuses a wrong password.
  const char* const refusal = !mysql_server() && admin_value("SELECT VERSION()").starts_with("10.")
                                  ? "Access denied"
                                  : "insecure transport";
  const gdtest::servers::GlobalSetting secure("require_secure_transport", "ON");
  run_cases({
      {"plain", tls_settings(a, kPassword, TlsMode::disabled), false, refusal},
      {"REQUIRED", tls_settings(a, kPassword, TlsMode::required), true, ""},
  });
}

// The certificate a server makes itself when it is given none names no
// host. MySQL's has a CA of its own in the data directory: it passes
// VERIFY_CA with that CA, not VERIFY_IDENTITY. MariaDB's (11.4 on) is
// self-signed and lives in memory only: TLS without a check, nothing more.
TEST_F(ServerTls, TheServersOwnCertificate) {
  if (!mysql_server() && admin_value("SELECT VERSION()").starts_with("10.")) {
    GTEST_SKIP() << "MariaDB before 11.4 makes no certificate of its own";
  }
  Account account("gd_srv_own_cert", "", kPassword);
  const std::string& a = account.name();
  if (mysql_server()) {
    // Its own files, in the data directory, then the served ones again.
    const std::string data = admin_value("SELECT @@datadir");
    const std::string served = admin_value(
        "SELECT CONCAT_WS(', ', CONCAT('GLOBAL ssl_cert = ''', @@GLOBAL.ssl_cert, ''''), "
        "CONCAT('GLOBAL ssl_key = ''', @@GLOBAL.ssl_key, ''''), "
        "CONCAT('GLOBAL ssl_ca = ''', @@GLOBAL.ssl_ca, ''''))");
    gdtest::admin_sql("SET GLOBAL ssl_cert = '" + data + "server-cert.pem', GLOBAL ssl_key = '" +
                      data + "server-key.pem', GLOBAL ssl_ca = '" + data +
                      "ca.pem'; ALTER INSTANCE RELOAD TLS");
    const std::string own_ca = server_files() + "/data/ca.pem";
    run_cases({
        {"REQUIRED", tls_settings(a, kPassword, TlsMode::required), true, ""},
        {"VERIFY_CA, its CA", tls_settings(a, kPassword, TlsMode::verify_ca, own_ca), true, ""},
        {"VERIFY_CA, the test CA",
         tls_settings(a, kPassword, TlsMode::verify_ca, tls_file("ca.pem")), false, "certificate"},
        {"VERIFY_IDENTITY, its CA", tls_settings(a, kPassword, TlsMode::verify_identity, own_ca),
         false, "has no DNS or IP name"},
    });
    gdtest::admin_sql("SET " + served + "; ALTER INSTANCE RELOAD TLS");
    return;
  }
  // Started without certificates; then with them again, whatever happened.
  struct Served {
    Served() { restart("--no-certificates"); }
    ~Served() { restart(""); }
    static void restart(const std::string& option) {
      const gdtest::TestDb& db = gdtest::test_db();
      auto [rc, out] = gdtest::run_shell(gdtest::shell_quote(db.fixture) + " restart " +
                                         gdtest::shell_quote(db.dir) + " " + option + " 2>&1");
      EXPECT_EQ(rc, 0) << out;
    }
  } own;
  ASSERT_EQ(admin_value("SELECT @@ssl_cert"), "NULL");
  run_cases({
      {"REQUIRED", tls_settings(a, kPassword, TlsMode::required), true, ""},
      {"VERIFY_CA, the test CA", tls_settings(a, kPassword, TlsMode::verify_ca, tls_file("ca.pem")),
       false, "certificate"},
  });
}

// The client knows no ed25519: the login fails with one line that names
// the method.
TEST_F(ServerTls, Ed25519AccountRefusedWithOneLine) {
  if (mysql_server()) GTEST_SKIP() << "MySQL has no ed25519";
  const bool loaded = plugin_active("ed25519");
  if (!loaded) gdtest::admin_sql("INSTALL SONAME 'auth_ed25519'");
  {
    Account account("gd_srv_ed25519", "ed25519", kPassword);
    gdtest::StderrCapture err;
    mysql::Pool pool(gdtest::client_settings(account.name(), kPassword, {.database = ""}));
    auto rows = pool.query("SELECT 1");
    ASSERT_FALSE(rows.has_value()) << "logged in";
    EXPECT_EQ(rows.error().kind, mysql::ErrorKind::auth) << mysql::one_line(rows.error());
    const auto lines = err.client_lines();
    ASSERT_EQ(lines.size(), 1U) << err.text();
    EXPECT_EQ(gdtest::marked_text(lines[0]), "login: unknown auth plugin:client_ed25519")
        << lines[0];
  }
  if (!loaded) gdtest::admin_sql("UNINSTALL SONAME 'auth_ed25519'");
}

}  // namespace
