// Authentication methods MariaDB's test server does not offer: the SHA-256
// methods with their RSA key exchange, and the methods the client refuses,
// named in the greeting or in a switch request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common.h"
#include "fake_server.h"
#include "mysql.h"
#include "wire.h"

namespace fake {
namespace {

constexpr std::string_view kSha2 = "caching_sha2_password";
constexpr std::string_view kSha256 = "sha256_password";
constexpr std::string_view kNative = "mysql_native_password";
// Longer than the challenge, so the XOR must wrap around it.
constexpr std::string_view kLongPassword = "a much longer p\xc3\xa4ssword than twenty bytes";

// Checks an RSA-encrypted password: decrypts it with the test key and
// compares with (password + NUL) XOR the challenge.
Check is_encrypted_password(std::string_view password, std::string_view challenge) {
  return [expected = xor_with_challenge(password, challenge)](View cipher) {
    auto plain = RsaKey::shared().decrypt(cipher);
    if (!plain) return "not an OAEP encryption under the server's key: " + hex(cipher);
    if (*plain != expected) {
      return "decrypts to [" + hex(*plain) + "], expected [" + hex(expected) + "]";
    }
    return std::string();
  };
}

struct KeyCase {
  const char* name;
  std::string_view password;
  bool via_switch;  // greeting names mysql_native_password, then a switch
  bool full;        // caching_sha2_password: server asks for full authentication
};

// The challenge the method works with: the greeting's, or the switch's.
std::string method_challenge(const KeyCase& c) {
  return c.via_switch ? fake::challenge(2) : fake::challenge(1);
}

// Greeting naming `method` (or naming mysql_native_password, then a switch
// to `method`), up to the client's first answer of that method, checked.
Script start_method(std::string_view method, const KeyCase& c, const Bytes& first_answer) {
  Greeting g;
  g.challenge = fake::challenge(1);
  if (!c.via_switch) {
    g.plugin = method;
    return {send(greeting(g)),
            expect("handshake response", is_handshake(std::string(method), first_answer))};
  }
  return {send(greeting(g)),
          expect("handshake response",
                 is_handshake(std::string(kNative), native_scramble(c.password, g.challenge))),
          send(auth_switch(method, method_challenge(c) + std::string(1, '\0'))),
          expect("switch response", is_payload(first_answer))};
}

void run_login(const KeyCase& c, const Script& script) {
  FakeServer server({join({script, set_names_ok(), exec_ok("UPDATE t SET v = 1", 1)})});
  {
    mysql::Pool pool(fake_settings(server, c.password));
    auto r = pool.exec("UPDATE t SET v = 1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(*r, 1U);
  }
  server.finish();
  EXPECT_EQ(server.failure_text(), "");
  if (!c.password.empty()) {
    EXPECT_EQ(leaks(server, c.password), "");
  }
}

TEST(CachingSha2Password, LogsInByScrambleOrThroughTheServersRsaKey) {
  const KeyCase cases[] = {
      {"fast path", kPassword, false, false},
      {"full authentication", kPassword, false, true},
      {"full authentication, long password", kLongPassword, false, true},
      {"empty password", "", false, false},
      {"switched to, fast path", kPassword, true, false},
      {"switched to, full authentication", kLongPassword, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string challenge = method_challenge(c);
    Script s = start_method(kSha2, c, sha2_scramble(c.password, challenge));
    if (c.password.empty()) {
      s.push_back(send(ok()));
    } else if (!c.full) {
      s.push_back(send(auth_more("\x03")));
      s.push_back(send(ok()));
    } else {
      s.push_back(send(auth_more("\x04")));
      s.push_back(expect("public key request", is_payload({0x02})));
      s.push_back(send(auth_more(RsaKey::shared().public_pem())));
      s.push_back(expect("encrypted password", is_encrypted_password(c.password, challenge)));
      s.push_back(send(ok()));
    }
    run_login(c, s);
  }
}

TEST(Sha256Password, SendsAZeroByteOrThePasswordUnderTheServersRsaKey) {
  const KeyCase cases[] = {
      {"empty password", "", false, false},
      {"password", kPassword, false, false},
      {"long password", kLongPassword, false, false},
      {"switched to, empty password", "", true, false},
      {"switched to, password", kPassword, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string challenge = method_challenge(c);
    // A zero byte stands for the empty password; 0x01 asks for the key.
    Bytes first = c.password.empty() ? Bytes{0x00} : Bytes{0x01};
    Script s = start_method(kSha256, c, first);
    if (!c.password.empty()) {
      s.push_back(send(auth_more(RsaKey::shared().public_pem())));
      s.push_back(expect("encrypted password", is_encrypted_password(c.password, challenge)));
    }
    s.push_back(send(ok()));
    run_login(c, s);
  }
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
    const KeyCase k{c.name, kPassword, false, c.full};
    const std::string challenge = method_challenge(k);
    Bytes first = c.method == kSha2 ? sha2_scramble(kPassword, challenge) : Bytes{0x01};
    Script s = start_method(c.method, k, first);
    if (c.method == kSha2 && c.full) {
      s.push_back(send(auth_more("\x04")));
      s.push_back(expect("public key request", is_payload({0x02})));
    }
    if (c.full) {
      s.push_back(send(auth_more(RsaKey::shared().public_pem())));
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

TEST(AuthSwitch, ToNativePasswordScramblesWithTheNewChallenge) {
  // A server whose default is caching_sha2_password, for a user of the
  // native method.
  Greeting g;
  g.plugin = kSha2;
  const std::string fresh = fake::challenge(3);
  FakeServer server(
      {join({{send(greeting(g)),
              expect("handshake response",
                     is_handshake(std::string(kSha2), sha2_scramble(kPassword, g.challenge))),
              send(auth_switch(kNative, fresh + std::string(1, '\0'))),
              expect("switch response", is_payload(native_scramble(kPassword, fresh))), send(ok())},
             set_names_ok(),
             exec_ok("UPDATE t SET v = 1", 1)})});
  {
    mysql::Pool pool(fake_settings(server));
    auto r = pool.exec("UPDATE t SET v = 1");
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  server.finish();
  EXPECT_EQ(server.failure_text(), "");
}

TEST(RefusedMethod, NamedInTheGreetingIsAnsweredWithTheNativeScramble) {
  struct Case {
    std::string method;
    std::vector<std::string> line_starts;  // each line's text begins so
  };
  const Case cases[] = {
      {"mysql_old_password", {"could not use requested auth plugin 'mysql_old_password': "}},
      {"mysql_clear_password", {"could not use requested auth plugin 'mysql_clear_password': "}},
      {"auth_gssapi_fake",
       {"unknown auth plugin:auth_gssapi_fake",
        "could not use requested auth plugin 'auth_gssapi_fake': "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Greeting g;
    g.plugin = c.method;
    FakeServer server({join({login(g), set_names_ok(), exec_ok("UPDATE t SET v = 1", 1)})});
    StderrCapture err;
    {
      mysql::Pool pool(fake_settings(server));
      auto r = pool.exec("UPDATE t SET v = 1");
      ASSERT_TRUE(r.has_value()) << r.error().message;
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(leaks(server, kPassword), "");
    auto texts = line_texts(err.text());
    ASSERT_EQ(texts.size(), c.line_starts.size()) << err.text();
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_TRUE(texts[i].starts_with(c.line_starts[i])) << texts[i];
    }
    // The reason after the colon is not empty.
    EXPECT_GT(texts.back().size(), c.line_starts.back().size()) << texts.back();
    if (c.line_starts.size() == 2) {
      EXPECT_EQ(texts[0], c.line_starts[0]);
    }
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
      {"auth_gssapi_fake", "", {"unknown auth plugin:auth_gssapi_fake"}},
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
    EXPECT_EQ(line_texts(err.text()), c.lines);
  }
}

}  // namespace
}  // namespace fake
