// Logins through a real socket and the pool's rules that MariaDB's test
// server cannot show: a password refused after the SHA-256 methods' RSA key
// exchange, the server's key taken from the settings instead, and a switch
// to a refused method. The bytes of every login path are checked in the
// login's own table test.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common.h"
#include "fake_server.h"
#include "mysql_client.h"
#include "wire.h"

namespace fake {
namespace {

constexpr std::string_view kSha2 = "caching_sha2_password";
constexpr std::string_view kSha256 = "sha256_password";

// Checks an RSA-encrypted password: decrypts it with the test key and
// compares with (password + NUL) XOR the challenge.
Check is_encrypted_password(std::string_view password, std::string_view challenge) {
  return [expected = xor_with_challenge(password, challenge)](View cipher) {
    auto plain = TestKey::shared().decrypt(cipher);
    if (!plain) return "not an OAEP encryption under the server's key: " + hex(cipher);
    if (*plain != expected) {
      return "decrypts to [" + hex(*plain) + "], expected [" + hex(expected) + "]";
    }
    return std::string();
  };
}

// Greeting naming `method`, up to the client's first answer of it, checked.
Script start_method(std::string_view method, const Bytes& first_answer) {
  Greeting g;
  g.challenge = fake::challenge(1);
  g.plugin = method;
  return {send(greeting(g)),
          expect("handshake response", is_handshake(std::string(method), first_answer))};
}

TEST(KeyExchange, RefusedPasswordFailsWithTheServersError) {
  struct Case {
    const char* name;
    std::string_view method;
    bool full;
  };
  const Case cases[] = {
      {"caching_sha2_password scramble", kSha2, false},
      {"caching_sha2_password full authentication", kSha2, true},
      {"sha256_password", kSha256, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string challenge = fake::challenge(1);
    Bytes first = c.method == kSha2 ? sha2_scramble(kPassword, challenge) : Bytes{0x01};
    Script s = start_method(c.method, first);
    if (c.method == kSha2 && c.full) {
      s.push_back(send(auth_more("\x04")));
      s.push_back(expect("public key request", is_payload({0x02})));
    }
    if (c.full) {
      s.push_back(send(auth_more(TestKey::shared().public_pem())));
      s.push_back(expect("encrypted password", is_encrypted_password(kPassword, challenge)));
    }
    s.push_back(send(err(1045, "28000", "Access denied for user 'meter reader'")));
    FakeServer server({s});
    {
      mysql::Pool pool(fake_settings(server));
      auto r = pool.exec("UPDATE t SET v = 1");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, mysql::ErrorKind::server);
      EXPECT_EQ(r.error().server_code, 1045);
      EXPECT_EQ(r.error().message, "Access denied for user 'meter reader'");
    }
    server.finish();
    EXPECT_EQ(server.connections(), 1) << "retried";
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(leaks(server, kPassword), "");
  }
}

// What a client sent as its password under RSA: the auth data of a
// handshake response, or a packet of its own.
Bytes sealed_of(const Bytes& packet, bool in_response) {
  if (!in_response) return packet;
  auto r = parse_handshake_response(packet);
  return r ? r->auth : Bytes{};
}

// With the server's key in the settings the client asks for no key: the
// password goes under the key it was given at once. The server answers as a
// real one would: OK when its own private key reads the password, else
// access denied, which the login then fails with.
TEST(ServerKey, PasswordUnderTheKeyOfTheSettings) {
  struct Case {
    const char* name;
    std::string_view method;
    const TestKey* key;  // the settings' key; the server's is TestKey::shared()
  };
  const Case cases[] = {
      {"sha256_password", kSha256, &TestKey::shared()},
      {"caching_sha2_password full authentication", kSha2, &TestKey::shared()},
      {"sha256_password, another key", kSha256, &TestKey::other()},
      {"caching_sha2_password full authentication, another key", kSha2, &TestKey::other()},
  };
  const std::string challenge = fake::challenge(1);
  const Bytes mixed = xor_with_challenge(kPassword, challenge);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const bool right = c.key == &TestKey::shared();
    const bool in_response = c.method == kSha256;
    Greeting g;
    g.challenge = challenge;
    g.plugin = c.method;
    g.caps |= kPluginAuthLenencData;
    Script s{send(greeting(g))};
    if (!in_response) {
      s.push_back(expect("handshake response",
                         is_handshake(std::string(c.method), sha2_scramble(kPassword, challenge))));
      s.push_back(send(auth_more("\x04")));
    }
    s.push_back(answer("encrypted password", [&](View packet) {
      const auto plain =
          TestKey::shared().decrypt(sealed_of(Bytes(packet.begin(), packet.end()), in_response));
      if (plain && *plain == mixed) return ok();
      return err(1045, "28000", "Access denied for user 'meter reader'");
    }));
    if (right) s = join({s, set_names_ok(), exec_ok("UPDATE t SET v = 1", 1)});
    FakeServer server({s});
    {
      mysql::Settings settings = fake_settings(server);
      settings.server_key_pem = c.key->public_pem();
      mysql::Pool pool(std::move(settings));
      auto r = pool.exec("UPDATE t SET v = 1");
      if (right) {
        EXPECT_TRUE(r.has_value()) << r.error().message;
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, mysql::ErrorKind::server);
        EXPECT_EQ(r.error().server_code, 1045);
      }
    }
    server.finish();
    EXPECT_EQ(server.connections(), 1) << "retried";
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(leaks(server, kPassword), "");
    // The last packet read is the password under the settings' key: no
    // request for a key went before it, and none followed a refusal.
    const std::vector<Bytes> packets = server.packets(0);
    const std::size_t at = in_response ? 0 : 1;
    ASSERT_GT(packets.size(), at);
    EXPECT_EQ(c.key->decrypt(sealed_of(packets[at], in_response)), std::optional<Bytes>(mixed));
  }
}

TEST(RefusedMethod, SwitchRequestEndsTheLoginWithoutThePassword) {
  struct Case {
    const char* method;
    std::string data;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"mysql_clear_password", "", {}},
      {"mysql_old_password", "abcdefgh" + std::string(1, '\0'), {}},
      {"auth_gssapi_fake", "", {"login: unknown auth plugin:auth_gssapi_fake"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    // Nothing after the switch request is scripted: any answer the client
    // sends is recorded and searched for the password.
    FakeServer server({Script{send(greeting({})), expect("handshake response", any_packet()),
                              send(auth_switch(c.method, c.data))}});
    StderrCapture err;
    {
      mysql::Pool pool(fake_settings(server));
      auto r = pool.exec("UPDATE t SET v = 1");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, mysql::ErrorKind::auth) << r.error().message;
      EXPECT_EQ(r.error().message.find(kPassword), std::string::npos) << r.error().message;
    }
    server.finish();
    EXPECT_EQ(server.connections(), 1) << "retried";
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(leaks(server, kPassword), "");
    EXPECT_EQ(marked_texts(err.text()), c.lines);
  }
}

}  // namespace
}  // namespace fake
