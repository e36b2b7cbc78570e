// What a server does with a password, worked out apart from the client: the
// scrambles of the methods it speaks, and an RSA key whose private half
// reads what the client encrypts under the public one.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace gdtest {

using Octets = std::vector<std::uint8_t>;

// SHA1(pw) XOR SHA1(challenge + SHA1(SHA1(pw))); empty for an empty password.
Octets native_scramble(std::string_view password, std::string_view challenge);
// SHA256(pw) XOR SHA256(SHA256(SHA256(pw)) + challenge); empty for an empty password.
Octets sha2_scramble(std::string_view password, std::string_view challenge);
// (password + NUL) XOR the challenge, repeated over its length: what goes
// under the server's key.
Octets xor_with_challenge(std::string_view password, std::string_view challenge);

// A 2048-bit RSA key pair, made once per test binary.
class TestKey {
 public:
  static const TestKey& shared();
  // A second pair, made on first use: a key that is not the server's.
  static const TestKey& other();
  ~TestKey();
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  bool usable() const { return key_ != nullptr && !pem_.empty(); }
  // "BEGIN PUBLIC KEY"; with `pkcs1`, "BEGIN RSA PUBLIC KEY", as some
  // servers send it. Empty when libcrypto failed.
  std::string public_pem(bool pkcs1 = false) const;
  // "BEGIN PRIVATE KEY", unencrypted; empty when libcrypto failed.
  std::string private_pem() const;
  // A self-signed certificate of the pair (CN=gd-test), in PEM: a CA file
  // or a client certificate whose key is private_pem(). Empty when
  // libcrypto failed.
  std::string certificate_pem() const;
  // `sealed` decrypted with the private half under `padding` (and `md`, for
  // OAEP); nullopt when that fails.
  std::optional<Octets> decrypt(std::span<const std::uint8_t> sealed,
                                int padding = RSA_PKCS1_OAEP_PADDING,
                                const EVP_MD* md = EVP_sha1()) const;

 private:
  TestKey();
  EVP_PKEY* key_ = nullptr;
  std::string pem_;
};

}  // namespace gdtest
