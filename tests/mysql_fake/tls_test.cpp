// TLS asked for, as a scripted server sees it: a greeting without TLS gets
// nothing at all; one with TLS gets the SSL request and then the TLS
// handshake, which the stall bound covers as it covers every read.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common.h"
#include "fake_server.h"
#include "mysql_client.h"
#include "wire.h"

namespace fake {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kSsl = 0x800;

mysql::Settings tls_settings(const FakeServer& server, mysql::TlsMode mode) {
  mysql::Settings s = fake_settings(server);
  s.tls.mode = mode;
  s.io_stall_limit = 300ms;
  return s;
}

TEST(Tls, ServerWithoutTlsGetsNothingOfTheLogin) {
  for (const mysql::TlsMode mode : {mysql::TlsMode::required, mysql::TlsMode::verify_identity}) {
    SCOPED_TRACE(static_cast<int>(mode));
    Greeting g;
    g.caps = kServerCaps & ~kSsl;
    FakeServer server({{send(greeting(g)), wait_eof()}});
    StderrCapture err;
    {
      mysql::Pool pool(tls_settings(server, mode));
      auto r = pool.exec("UPDATE t SET v = 1");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, mysql::ErrorKind::auth) << r.error().message;
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(server.connections(), 1) << "retried";
    EXPECT_EQ(hex(server.received(0)), "") << "something went out";
    EXPECT_EQ(marked_texts(err.text()),
              std::vector<std::string>{
                  "greeting: the server offers no TLS, which the settings ask for; nothing sent"});
  }
}

TEST(Tls, SslRequestThenAHandshakeThatStallsFailsWithinTheBound) {
  Greeting g;
  g.caps = kServerCaps | kSsl;
  const Check ssl_request = [](View p) -> std::string {
    if (p.size() != 32) return "not 32 bytes: " + hex(p);
    const std::uint32_t caps = static_cast<std::uint32_t>(p[0]) | (p[1] << 8) | (p[2] << 16) |
                               (static_cast<std::uint32_t>(p[3]) << 24);
    if ((caps & kSsl) == 0) return "no CLIENT_SSL";
    if (p[8] != 33) return "charset";
    return "";
  };
  FakeServer server({{send(greeting(g)), expect("SSL request", ssl_request), stall()}});
  StderrCapture err;
  const auto start = std::chrono::steady_clock::now();
  {
    mysql::Pool pool(tls_settings(server, mysql::TlsMode::required));
    auto r = pool.exec("UPDATE t SET v = 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, mysql::ErrorKind::io) << r.error().message;
    EXPECT_EQ(r.error().message, "read: i/o timeout");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  server.finish();
  EXPECT_EQ(server.failure_text(), "");
  EXPECT_EQ(server.connections(), 1) << "a login is not repeated";
  EXPECT_EQ(marked_texts(err.text()), std::vector<std::string>{"login: read: i/o timeout"});
  // After the SSL request only the TLS handshake's record: nothing of the login.
  const Bytes got = server.received(0);
  ASSERT_GE(got.size(), 36u + 5u);
  EXPECT_EQ(got[36], 0x16) << "not a TLS handshake record: " << hex(got);
  const std::string text(got.begin(), got.end());
  EXPECT_EQ(text.find(kUser), std::string::npos) << "the user name went out";
}

// The payload behind a packet header of sequence `seq`.
Bytes framed(const Bytes& payload, std::uint8_t seq) {
  Bytes out = {static_cast<std::uint8_t>(payload.size()),
               static_cast<std::uint8_t>(payload.size() >> 8),
               static_cast<std::uint8_t>(payload.size() >> 16), seq};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// A packet that came with the greeting, before any TLS, could be an on-path
// attacker's, later read as if it had come over TLS: refused with a line,
// before the SSL request.
TEST(Tls, PlainPacketAfterTheGreetingRefusedWithALine) {
  Greeting g;
  g.caps = kServerCaps | kSsl;
  Bytes both = framed(greeting(g), 0);
  const Bytes extra = framed(ok(), 1);
  both.insert(both.end(), extra.begin(), extra.end());
  FakeServer server({{send_raw(both), wait_eof()}});
  StderrCapture err;
  {
    mysql::Pool pool(tls_settings(server, mysql::TlsMode::required));
    auto r = pool.exec("UPDATE t SET v = 1");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, mysql::ErrorKind::protocol) << r.error().message;
  }
  server.finish();
  EXPECT_EQ(server.failure_text(), "");
  EXPECT_EQ(server.connections(), 1) << "retried";
  EXPECT_EQ(hex(server.received(0)), "") << "something went out";
  EXPECT_EQ(marked_texts(err.text()),
            std::vector<std::string>{"login: unencrypted data after the greeting, before the TLS "
                                     "handshake; nothing sent"});
}

// A fatal alert for the client's hello says the server will not take what
// the client offers: a protocol failure, the same on every try, not a
// connection lost for now.
TEST(Tls, AlertInTheHandshakeIsAProtocolFailure) {
  struct Case {
    const char* name;
    std::uint8_t alert;
    const char* line;
  };
  const Case cases[] = {
      {"protocol version", 70, "login: TLS handshake: TLS: tlsv1 alert protocol version"},
      {"handshake failure", 40, "login: TLS handshake: TLS: sslv3 alert handshake failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Greeting g;
    g.caps = kServerCaps | kSsl;
    // A TLS record of type alert, level fatal.
    const Bytes alert = {0x15, 0x03, 0x03, 0x00, 0x02, 0x02, c.alert};
    FakeServer server(
        {{send(greeting(g)), expect("SSL request", any_packet()), send_raw(alert), stall()}});
    StderrCapture err;
    {
      mysql::Pool pool(tls_settings(server, mysql::TlsMode::required));
      auto r = pool.exec("UPDATE t SET v = 1");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, mysql::ErrorKind::protocol) << r.error().message;
      EXPECT_FALSE(r.error().temporary);
      EXPECT_FALSE(mysql::server_gone(r.error()));
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(server.connections(), 1) << "retried";
    EXPECT_EQ(marked_texts(err.text()), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace fake
