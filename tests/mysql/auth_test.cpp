// Password scrambles against independently computed vectors, and the RSA
// step of the sha2 methods checked by decrypting with the private key.
#include "protocol/auth.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "auth_oracles.h"
#include "mysql_client.h"

namespace {

namespace a = mysql::auth;
using Buffer = std::vector<std::uint8_t>;

// Reads two digits per byte, so "b32b" gives {0xb3, 0x2b}. The `i + 1` bound drops an odd last
// digit instead of reading past the end, and an empty string gives an empty buffer.
Buffer from_hex(std::string_view hex) {
  Buffer out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

Buffer text(std::string_view s) { return Buffer(s.begin(), s.end()); }

// Twenty bytes, 1 to 20, all different and none zero, so a scramble that reorders or drops part of
// the challenge cannot match the vectors by accident.
Buffer counting_challenge() {
  Buffer c;
  for (int i = 1; i <= 20; ++i) c.push_back(static_cast<std::uint8_t>(i));
  return c;
}

// The expected values come from Python's hashlib, e.g. for the native method:
//   s1 = sha1(pw); s2 = sha1(s1); m = sha1(challenge + s2); bytes(x ^ y for x, y in zip(s1, m))
// and for caching_sha2: s1 = sha256(pw); m = sha256(sha256(s1) + challenge); s1 XOR m.
struct ScrambleCase {
  const char* name;
  std::string password;
  Buffer challenge;
  // 40 hex digits for the 20-byte SHA-1 result. Left empty, as is `sha2_hex`, when the row has no
  // vector; the value comparison is then skipped.
  std::string native_hex;
  std::string sha2_hex;
};

TEST(Scramble, MatchesIndependentVectors) {
  const ScrambleCase cases[] = {
      {"challenge 1..20", "secret", counting_challenge(),
       "b32bb3a583e1340c0a1108d58b1be49781ad8c2f",
       "746ebe205d56a0707acb3e796e834e0dd7b1d61743b26bd5202c7a623230c7c9"},
      {"challenge from a real greeting", "gd-admin-pw", text("~Aik]rGIxD)=8?tKY^K="),
       "98975f6c54b3483692739c63230bddfcfbc48a66", ""},
      {"empty password", "", counting_challenge(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto native_r = a::native_scramble(c.password, c.challenge);
    auto sha2_r = a::caching_sha2_scramble(c.password, c.challenge);
    ASSERT_TRUE(native_r.has_value()) << native_r.error().message;
    ASSERT_TRUE(sha2_r.has_value()) << sha2_r.error().message;
    const Buffer& native = *native_r;
    const Buffer& sha2 = *sha2_r;
    // An empty password must succeed with an empty scramble, not the hash of an empty string. The
    // `continue` is needed because the length checks below expect 20 and 32 bytes.
    if (c.password.empty()) {
      EXPECT_TRUE(native.empty());
      EXPECT_TRUE(sha2.empty());
      continue;
    }
    // The lengths are checked for every non-empty password, so the row without a sha2 vector still
    // tests something about that method.
    EXPECT_EQ(native.size(), 20U);
    EXPECT_EQ(sha2.size(), 32U);
    if (!c.native_hex.empty()) {
      EXPECT_EQ(native, from_hex(c.native_hex));
    }
    if (!c.sha2_hex.empty()) {
      EXPECT_EQ(sha2, from_hex(c.sha2_hex));
    }
  }
}

// The password is hashed as raw bytes: eight characters, but ten bytes, because each umlaut takes
// two. A conversion to another encoding before hashing would change the result.
TEST(Scramble, Sha2VectorForANonAsciiPassword) {
  // "pässwörd" in UTF-8 (precomposed), with the real greeting's challenge.
  auto got = a::caching_sha2_scramble("p\xc3\xa4ssw\xc3\xb6rd", text("~Aik]rGIxD)=8?tKY^K="));
  ASSERT_TRUE(got.has_value()) << got.error().message;
  EXPECT_EQ(*got, from_hex("83c71bef2b216d8f0f996ae2b163f6a3239b534ba98b25b3ae3f25cbbe20d8a2"));
}

// The output is one byte longer than the password, and byte i is XORed with challenge[i % 3]. For
// "abcde", bytes 3 and 4 wrap round to 0x10 and 0x20, and the closing NUL at index 5 meets 0x30
// and so comes out as 0x30 itself.
TEST(Scramble, XorWithChallengeRepeatsTheChallengeAndIncludesTheNul) {
  Buffer challenge = {0x10, 0x20, 0x30};
  struct Case {
    const char* name;
    std::string password;
    Buffer expected;
  };
  const Case cases[] = {
      {"empty password is just the NUL", "", {0x10}},
      {"shorter than the challenge", "a", {'a' ^ 0x10, 0x20}},
      {"longer than the challenge",
       "abcde",
       {'a' ^ 0x10, 'b' ^ 0x20, 'c' ^ 0x30, 'd' ^ 0x10, 'e' ^ 0x20, 0x30}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a::xor_with_challenge(c.password, challenge), c.expected);
  }
}

// An empty name selects the native method, and matching is case-sensitive, so the upper-case
// spelling is unknown. The old and clear methods are recognised by name yet reported as
// unsupported, which keeps them distinct from unknown ones.
TEST(Methods, ByName) {
  struct Case {
    std::string name;
    a::Method method;
    bool supported;
  };
  const Case cases[] = {
      {"", a::Method::native, true},
      {"mysql_native_password", a::Method::native, true},
      {"caching_sha2_password", a::Method::caching_sha2, true},
      {"sha256_password", a::Method::sha256, true},
      {"mysql_old_password", a::Method::old, false},
      {"mysql_clear_password", a::Method::clear, false},
      {"client_ed25519", a::Method::unknown, false},
      {"MYSQL_NATIVE_PASSWORD", a::Method::unknown, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a::method_of(c.name), c.method);
    // Takes the expected method rather than the result of `method_of`, so a wrong name mapping
    // does not also upset this check.
    EXPECT_EQ(a::supported(c.method), c.supported);
  }
}

// ---- RSA ----

using gdtest::TestKey;

TEST(Rsa, OaepWithSha1UnderBothKeyFormats) {
  const TestKey& key = TestKey::shared();
  ASSERT_TRUE(key.usable());
  // Nine password characters plus the NUL make ten bytes, which is what the decryption must return
  // exactly.
  Buffer mixed = a::xor_with_challenge("s3cr3t-pw", counting_challenge());
  for (bool pkcs1 : {false, true}) {
    SCOPED_TRACE(pkcs1 ? "BEGIN RSA PUBLIC KEY" : "BEGIN PUBLIC KEY");
    std::string pem = key.public_pem(pkcs1);
    ASSERT_FALSE(pem.empty());
    auto sealed = a::rsa_encrypt(pem, mixed);
    ASSERT_TRUE(sealed.has_value()) << sealed.error().message;
    // An RSA ciphertext is as long as the modulus: 256 bytes for a 2048-bit key.
    EXPECT_EQ(sealed->size(), 256U);
    auto plain = key.decrypt(*sealed, RSA_PKCS1_OAEP_PADDING, EVP_sha1());
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain.value_or(Buffer{}), mixed);
    // The method prescribes OAEP with SHA-1: other paddings must not give the
    // text back. PKCS#1 v1.5 decryption may "succeed" with a synthetic
    // message (implicit rejection), so compare the text, not the outcome.
    for (auto [padding, md] : {std::pair{RSA_PKCS1_OAEP_PADDING, EVP_sha256()},
                               std::pair{RSA_PKCS1_PADDING, static_cast<const EVP_MD*>(nullptr)}}) {
      // A failed decryption yields an empty optional, which also differs from `mixed`, so both a
      // refusal and a wrong text pass.
      EXPECT_NE(key.decrypt(*sealed, padding, md), std::optional<Buffer>(mixed));
    }
  }
}

TEST(Rsa, FailuresNeverCarryThePassword) {
  const TestKey& key = TestKey::shared();
  ASSERT_TRUE(key.usable());
  const std::string password = "never-in-text";
  struct Case {
    const char* name;
    std::string pem;
    std::string password;
    const char* call;  // the libcrypto call the message must name
  };
  // The first three rows fail while the key is decoded, before any encryption. The cut PEM keeps
  // its BEGIN line but loses its END line. The last row has a good key but 313 characters plus the
  // NUL, over the 214 bytes that OAEP with SHA-1 can hold in a 256-byte modulus.
  const Case cases[] = {
      {"not a key", "hello", password, "OSSL_DECODER_from_data"},
      {"empty key", "", password, "OSSL_DECODER_from_data"},
      {"cut PEM", key.public_pem().substr(0, 100), password, "OSSL_DECODER_from_data"},
      {"password too long for the key", key.public_pem(), password + std::string(300, 'x'),
       "EVP_PKEY_encrypt failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer mixed = a::xor_with_challenge(c.password, {});
    auto r = a::rsa_encrypt(c.pem, mixed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, mysql::ErrorKind::auth);
    // Searches for the outer `password`, not `c.password`: the long row begins with it, so even a
    // message quoting only the start of that password is caught.
    EXPECT_EQ(r.error().message.find(password), std::string::npos) << r.error().message;
    EXPECT_NE(r.error().message.find(c.call), std::string::npos) << r.error().message;
    // The queue belongs to the thread and outlives the call, so a leftover entry could be taken
    // for the error of a later, unrelated operation. Peeking does not remove it.
    EXPECT_EQ(ERR_peek_error(), 0UL) << "libcrypto's error queue left filled";
  }
}

// A P-256 public key in PEM: a public key, but not one RSA can use.
std::string ec_public_pem() {
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  // Any failed step returns an empty string, which the caller has to check for before using the
  // result.
  if (!key || !bio || PEM_write_bio_PUBKEY(bio.get(), key.get()) != 1) return {};
  char* data = nullptr;
  // `data` points into memory owned by the BIO and has no terminating NUL, so the text is copied
  // by length before `bio` is freed on return.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// The check of the settings' server key reads the key as the encryption
// will: either RSA public encoding, nothing else that PEM can hold.
TEST(Rsa, ServerKeyCheckTakesOnlyRsaPublicKeys) {
  const TestKey& key = TestKey::shared();
  ASSERT_TRUE(key.usable());
  const std::string ec = ec_public_pem();
  // Needed because an empty string is an accepted input below: if key creation failed, the EC row
  // would be testing "none" instead. The private key is checked for the same reason.
  ASSERT_FALSE(ec.empty());
  ASSERT_FALSE(key.private_pem().empty());
  struct Case {
    const char* name;
    std::string pem;
    bool accepted;
  };
  // Empty text passes this check, although `rsa_encrypt` fails on it as the test above shows. The
  // private key is refused even though it contains the public half, and the EC key even though it
  // is a well-formed public key.
  const Case cases[] = {
      {"BEGIN PUBLIC KEY", key.public_pem(), true},
      {"BEGIN RSA PUBLIC KEY", key.public_pem(true), true},
      {"none", "", true},
      {"not PEM", "root:x:0:0:root:/root:/bin/sh\n", false},
      {"cut PEM", key.public_pem().substr(0, 100), false},
      {"the private key", key.private_pem(), false},
      {"an EC public key", ec, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = mysql::check_server_key(c.pem);
    EXPECT_EQ(r.has_value(), c.accepted) << (r ? "" : r.error());
    if (!r) {
      // Only the prefix is fixed; the detail after it may vary with the cause.
      EXPECT_TRUE(r.error().starts_with("not an RSA public key in PEM: ")) << r.error();
    }
    EXPECT_EQ(ERR_peek_error(), 0UL) << "libcrypto's error queue left filled";
  }
}

}  // namespace
