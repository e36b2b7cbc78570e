// TLS to the fixture server: each mode logs in and runs statements over
// TLS; a certificate the mode refuses, or a greeting whose TLS offer a
// middlebox has cleared, ends the login before anything of it is sent; a
// user created REQUIRE X509 needs the client's certificate.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client_support.h"
#include "db.h"
#include "mysql_client.h"
#include "pool_probe.h"
#include "relay.h"
#include "tls_support.h"
#include "waits.h"

namespace {

using mysql::TlsMode;
using mysqldb::describe;
using mysqldb::fetch_all;
using mysqldb::fixture_tls;
using mysqldb::Row;

struct GoodCase {
  const char* name;
  const char* host;
  TlsMode mode;
  const char* checked;  // the summary's end: what of the certificate was checked
};

TEST(Tls, EachModeLogsInAndRunsStatements) {
  const GoodCase cases[] = {
      {"required", "127.0.0.1", TlsMode::required, ", certificate not checked"},
      {"verify_ca", "127.0.0.1", TlsMode::verify_ca, ", certificate verified, host not checked"},
      {"verify_identity by address", "127.0.0.1", TlsMode::verify_identity,
       ", verified IP:127.0.0.1"},
      {"verify_identity by name", "localhost", TlsMode::verify_identity,
       ", verified DNS:localhost"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string user = mysqldb::native_user("gdc_tls", "tls-pw");
    mysql::Settings s = mysqldb::db_settings(user, "tls-pw");
    s.host = c.host;
    s.tls = fixture_tls(c.mode);
    mysql::Pool pool(s);
    mysqldb::StderrCapture err;
    // The server's own word that this session is encrypted.
    auto rows = fetch_all(pool,
                          "SELECT VARIABLE_VALUE <> '' FROM information_schema.SESSION_STATUS"
                          " WHERE VARIABLE_NAME = 'Ssl_version'");
    ASSERT_TRUE(rows.has_value()) << describe(rows.error());
    EXPECT_EQ(*rows, (std::vector<Row>{{"1"}}));
    auto affected = pool.exec("DO 1");
    EXPECT_TRUE(affected.has_value()) << describe(affected.error());
    EXPECT_TRUE(err.client_lines().empty()) << err.text();
    const std::string summary(pool.tls_summary());
    EXPECT_TRUE(summary.starts_with("TLSv1.")) << summary;
    EXPECT_TRUE(summary.ends_with(c.checked)) << summary;
  }
}

TEST(Tls, CertificateOfAnotherCaIsRefusedBeforeTheLogin) {
  const std::string user = mysqldb::native_user("gdc_tls_ca", "tls-pw");
  for (const TlsMode mode : {TlsMode::verify_ca, TlsMode::verify_identity}) {
    SCOPED_TRACE(static_cast<int>(mode));
    mysql::Settings s = mysqldb::db_settings(user, "tls-pw");
    s.tls = fixture_tls(mode, "other-ca.pem");
    mysql::Pool pool(s);
    mysql::Error error;
    const std::string line = mysqldb::refused_tls_login(pool, user, error);
    EXPECT_TRUE(line.starts_with("login: server certificate refused: ")) << line;
    EXPECT_EQ(error.message, line.substr(std::min<std::size_t>(7, line.size())));
    EXPECT_EQ(gdtest::idle_count(pool), 0u);
  }
}

TEST(Tls, X509UserNeedsTheClientCertificate) {
  mysqldb::MethodUser account("gdc_x509", "IDENTIFIED BY 'x-pw' REQUIRE X509");
  struct Case {
    const char* name;
    bool client_cert;
    bool logs_in;
  };
  for (const Case c : {Case{"with certificate", true, true}, Case{"without", false, false}}) {
    SCOPED_TRACE(c.name);
    mysql::Settings s = mysqldb::db_settings(account.name(), "x-pw");
    s.tls = fixture_tls(TlsMode::verify_identity, "ca.pem", c.client_cert);
    mysql::Pool pool(s);
    auto rows = fetch_all(pool, "SELECT 1");
    EXPECT_EQ(rows.has_value(), c.logs_in) << (rows ? "" : describe(rows.error()));
    if (!c.logs_in && !rows) {
      EXPECT_EQ(rows.error().server_code, 1045) << describe(rows.error());
    }
  }
}

// What crosses the network, as a relay on the path records it: over TLS no
// statement text, user name or password; without, all of them (which shows
// the relay sees what passes).
TEST(Tls, NothingReadableOnTheWire) {
  const std::string password = "gd-wire-pw-Qx7";
  const std::string user = mysqldb::native_user("gdc_tls_wire", password);
  const std::string marker = "gd-wire-marker-5813";
  for (const TlsMode mode : {TlsMode::verify_identity, TlsMode::disabled}) {
    SCOPED_TRACE(static_cast<int>(mode));
    std::mutex mu;
    std::string seen;
    gdtest::Relay::Hooks hooks;
    hooks.on_bytes = [&](int, gdtest::Relay::From, std::string_view bytes) {
      const std::lock_guard<std::mutex> lock(mu);
      seen.append(bytes);
    };
    gdtest::Relay relay(gdtest::test_db().port, hooks);
    ASSERT_FALSE(relay.port().empty());
    mysql::Settings s = gdtest::client_settings(user, password, {.port = relay.port()});
    s.tls = fixture_tls(mode);
    {
      mysql::Pool pool(s);
      auto rows = fetch_all(pool, "SELECT '" + marker + "'");
      ASSERT_TRUE(rows.has_value()) << describe(rows.error());
      EXPECT_EQ(*rows, (std::vector<Row>{{marker}}));
    }
    const std::lock_guard<std::mutex> lock(mu);
    const bool plain = mode == TlsMode::disabled;
    EXPECT_EQ(seen.find(marker) != std::string::npos, plain);
    EXPECT_EQ(seen.find(user) != std::string::npos, plain);
    EXPECT_EQ(seen.find("SET NAMES") != std::string::npos, plain);
    EXPECT_EQ(seen.find(password), std::string::npos);
  }
}

// A middlebox on the path that clears CLIENT_SSL in the server's greeting,
// on the relay's first connection, however the reads split it: the flag's
// byte lies 15 past the server version's NUL (HandshakeV10: header<4>,
// protocol version<1>, server version<NUL>, thread id<4>, scramble<8>,
// filler<1>, lower capability flags<2>, CLIENT_SSL 0x0800 among them).
class TlsFlagCleared {
 public:
  gdtest::Relay::Hooks hooks() {
    gdtest::Relay::Hooks h;
    h.on_accept = [this](int, int) { ++connections_; };
    h.on_bytes = [this](int, gdtest::Relay::From from, std::string_view bytes) {
      const std::lock_guard<std::mutex> lock(mu_);
      if (from == gdtest::Relay::From::client) from_client_.append(bytes);
    };
    h.rewrite = [this](int conn, gdtest::Relay::From from, std::span<char> bytes) {
      if (conn != 0 || from != gdtest::Relay::From::server) return;
      const std::lock_guard<std::mutex> lock(mu_);
      for (char& b : bytes) {
        const std::size_t at = seen_++;
        if (flag_at_ == 0 && at >= 5 && b == '\0') {
          flag_at_ = at + 15;
        } else if (flag_at_ != 0 && at == flag_at_) {
          cleared_ = (b & 0x08) != 0;
          b = static_cast<char>(b & ~0x08);
        }
      }
    };
    return h;
  }
  // The server offered TLS, and the client was told it did not.
  bool cleared() {
    const std::lock_guard<std::mutex> lock(mu_);
    return cleared_;
  }
  std::string from_client() {
    const std::lock_guard<std::mutex> lock(mu_);
    return from_client_;
  }
  int connections() const { return connections_; }

 private:
  std::mutex mu_;
  std::size_t seen_ = 0;     // the server's bytes on it so far
  std::size_t flag_at_ = 0;  // 0 until the server version's NUL came
  bool cleared_ = false;
  std::string from_client_;
  std::atomic<int> connections_{0};
};

// With TLS asked for, a greeting stripped of its TLS offer ends the login
// before the client sends anything: no SSL request, no handshake response,
// no user name reaches the server.
TEST(Tls, GreetingStrippedOfTlsGetsNothingOfTheLogin) {
  const std::string user = mysqldb::native_user("gdc_tls_strip", "tls-pw");
  for (const TlsMode mode : {TlsMode::required, TlsMode::verify_identity}) {
    SCOPED_TRACE(static_cast<int>(mode));
    TlsFlagCleared strip;
    gdtest::Relay relay(gdtest::test_db().port, strip.hooks());
    ASSERT_FALSE(relay.port().empty());
    mysql::Settings s = gdtest::client_settings(user, "tls-pw", {.port = relay.port()});
    s.tls = fixture_tls(mode);
    mysql::Error error;
    {
      mysql::Pool pool(s);
      EXPECT_EQ(mysqldb::refused_tls_login(pool, user, error),
                "greeting: the server offers no TLS, which the settings ask for; nothing sent");
    }
    EXPECT_TRUE(strip.cleared()) << "the greeting offered no TLS to clear";
    // All the client sent has crossed once its side is closed.
    EXPECT_TRUE(gdtest::eventually([&] { return relay.open_connections() == 0; }));
    EXPECT_EQ(strip.connections(), 1) << "retried";
    EXPECT_EQ(strip.from_client(), "") << "something of the login went out";
  }
}

// A connection the server ends mid-way fails over TLS as it does without:
// one io failure with its line, the connection given up, the next statement
// on a new one.
TEST(Tls, ConnectionEndedByTheServerBreaksAsAPlainOne) {
  const std::string user = mysqldb::native_user("gdc_tls_kill", "tls-pw");
  mysql::Settings s = mysqldb::db_settings(user, "tls-pw");
  s.tls = fixture_tls(TlsMode::verify_identity);
  mysql::Pool pool(s);
  auto id = fetch_all(pool, "SELECT CONNECTION_ID()");
  ASSERT_TRUE(id.has_value()) << describe(id.error());
  ASSERT_EQ(id->size(), 1u);
  gdtest::admin_sql("KILL CONNECTION " + (*id)[0][0].value_or("0"));
  mysqldb::StderrCapture err;
  auto failed = pool.exec("DO 1");
  ASSERT_FALSE(failed.has_value()) << "ran on a killed connection";
  EXPECT_EQ(failed.error().kind, mysql::ErrorKind::io) << describe(failed.error());
  EXPECT_TRUE(mysql::server_gone(failed.error()));
  EXPECT_EQ(err.client_lines().size(), 1u) << err.text();
  auto again = pool.exec("DO 1");
  EXPECT_TRUE(again.has_value()) << describe(again.error());
}

}  // namespace
