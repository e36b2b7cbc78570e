// The login with TLS asked for, through the login state machine alone: what
// goes out before TLS (the SSL request, or nothing), the handshake response
// after it, and the password in the clear only inside TLS.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "auth_oracles.h"
#include "sansio/login.h"
#include "server_packets.h"

namespace {

using namespace std::string_literals;
using namespace gdtest::packets;
using mysql::detail::Login;
using Kind = mysql::detail::Step::Kind;

constexpr std::uint32_t kSsl = 0x800;
constexpr std::uint32_t kServerCaps = 0xf7fe | (0x81bf << 16) | kSsl;
const std::string kChallenge = "abcdefghijklmnopqrst";

Bytes greeting_of(const std::string& plugin, std::uint32_t caps) {
  Greeting g;
  g.caps = caps;
  g.challenge = kChallenge;
  g.plugin = plugin;
  return greeting(g);
}

mysql::Settings settings_with(mysql::TlsMode mode) {
  mysql::Settings s;
  s.user = "grouper";
  s.password = "secret";
  s.database = "metering";
  s.tls.mode = mode;
  return s;
}

std::string text_of(const mysql::detail::Step& step) {
  return {step.packet.begin(), step.packet.end()};
}

std::uint32_t caps_of(const std::string& packet) {
  std::uint32_t caps = 0;
  for (int i = 0; i < 4; ++i)
    caps |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(packet[i])) << (8 * i);
  return caps;
}

// The auth data of a HandshakeResponse41 (caps<4> max<4> charset<1>
// filler<23> user<NUL> len<1> data ...).
std::string auth_data_of(const std::string& response) {
  const std::size_t user_end = response.find('\0', 32);
  if (user_end == std::string::npos || user_end + 1 >= response.size()) return "?";
  const auto len = static_cast<std::uint8_t>(response[user_end + 1]);
  return response.substr(user_end + 2, len);
}

TEST(LoginTls, ServerWithoutTlsGetsNothing) {
  for (const mysql::TlsMode mode :
       {mysql::TlsMode::required, mysql::TlsMode::verify_ca, mysql::TlsMode::verify_identity}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const mysql::Settings s = settings_with(mode);
    Login login(s);
    const auto step = login.on_packet(greeting_of("mysql_native_password", kServerCaps & ~kSsl));
    ASSERT_EQ(step.kind, Kind::failed);
    EXPECT_TRUE(step.packet.empty());
    EXPECT_EQ(login.take_error().kind, mysql::ErrorKind::auth);
    ASSERT_EQ(login.notes().size(), 1u);
    EXPECT_NE(login.notes()[0].find("offers no TLS"), std::string::npos) << login.notes()[0];
  }
}

TEST(LoginTls, SslRequestThenTheResponseOverTls) {
  const mysql::Settings s = settings_with(mysql::TlsMode::required);
  Login login(s);
  const auto first = login.on_packet(greeting_of("mysql_native_password", kServerCaps));
  ASSERT_EQ(first.kind, Kind::start_tls) << login.take_error().message;
  const std::string request = text_of(first);
  // caps, max packet 0, utf8_general_ci, 23 zero bytes: and nothing of the login.
  ASSERT_EQ(request.size(), 32u);
  EXPECT_EQ(caps_of(request) & kSsl, kSsl);
  EXPECT_EQ(request.substr(4), "\0\0\0\0\x21"s + std::string(23, '\0'));

  const auto second = login.on_tls();
  ASSERT_EQ(second.kind, Kind::write) << login.take_error().message;
  const std::string response = text_of(second);
  // The response starts as the request did, then the login follows.
  EXPECT_EQ(response.substr(0, 32), request);
  EXPECT_EQ(response.substr(32, 8), "grouper\0"s);
  EXPECT_EQ(auth_data_of(response).size(), 20u);
  EXPECT_EQ(login.on_packet(ok()).kind, Kind::done);
}

// Without TLS these methods ask for the server's RSA key (or use the one
// the settings hold); inside TLS the password goes as it is, NUL-terminated,
// with no round trip for a key, and a key in the settings goes unused.
struct ClearCase {
  const char* name;
  std::string plugin;
  std::vector<Bytes> before;  // server packets after the greeting, before the password
  bool in_response;           // the password is the response's auth data
};

TEST(LoginTls, PasswordInTheClearOnlyInsideTls) {
  const ClearCase cases[] = {
      {"caching_sha2 full authentication", "caching_sha2_password", {auth_more("\x04")}, false},
      {"sha256_password", "sha256_password", {}, true},
      {"switch to sha256_password",
       "mysql_native_password",
       {auth_switch("sha256_password", kChallenge + '\0')},
       false},
  };
  for (const bool key_set : {false, true}) {
    for (const ClearCase& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (key_set ? ", server key set" : ""));
      mysql::Settings s = settings_with(mysql::TlsMode::verify_identity);
      if (key_set) s.server_key_pem = gdtest::TestKey::shared().public_pem();
      Login login(s);
      ASSERT_EQ(login.on_packet(greeting_of(c.plugin, kServerCaps)).kind, Kind::start_tls);
      auto step = login.on_tls();
      ASSERT_EQ(step.kind, Kind::write);
      std::string sent = c.in_response ? auth_data_of(text_of(step)) : "";
      for (const Bytes& p : c.before) {
        step = login.on_packet(p);
        ASSERT_EQ(step.kind, Kind::write) << login.take_error().message;
        sent = text_of(step);
      }
      EXPECT_EQ(sent, "secret\0"s);
      EXPECT_EQ(login.on_packet(ok()).kind, Kind::done);
    }
  }
}

TEST(LoginTls, DisabledNeverAsksForTls) {
  const mysql::Settings s = settings_with(mysql::TlsMode::disabled);
  Login login(s);
  const auto step = login.on_packet(greeting_of("mysql_native_password", kServerCaps));
  ASSERT_EQ(step.kind, Kind::write);
  EXPECT_EQ(caps_of(text_of(step)) & kSsl, 0u);
}

}  // namespace
