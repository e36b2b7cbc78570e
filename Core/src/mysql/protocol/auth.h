// auth.h: password scrambles and RSA encryption for the login methods (libcrypto).
// No I/O, nothing kept.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "mysql_types.h"

namespace mysql::auth {

using Bytes = std::span<const std::uint8_t>;
using Buffer = std::vector<std::uint8_t>;

enum class Method { native, caching_sha2, sha256, old, clear, unknown };

Method method_of(std::string_view plugin);
// Whether the client answers with this method at all.
bool supported(Method m);

inline constexpr std::string_view kNative = "mysql_native_password";

// caching_sha2_password after the scramble: the server's one-byte verdict
// (after 0x01), and the client's request for the server's RSA key.
inline constexpr std::uint8_t kFastAuthDone = 0x03;    // an OK follows
inline constexpr std::uint8_t kFullAuthNeeded = 0x04;  // the password itself is wanted
inline constexpr std::uint8_t kRequestPublicKey = 0x02;

// SHA1(pw) XOR SHA1(challenge + SHA1(SHA1(pw))); empty for an empty password.
// A libcrypto failure is an error naming the failing call, never the data.
std::expected<Buffer, Error> native_scramble(std::string_view password, Bytes challenge);

// SHA256(pw) XOR SHA256(SHA256(SHA256(pw)) + challenge); empty for an empty password.
std::expected<Buffer, Error> caching_sha2_scramble(std::string_view password, Bytes challenge);

// (password + NUL) XOR-ed cyclically with the challenge: what goes into RSA.
Buffer xor_with_challenge(std::string_view password, Bytes challenge);

// Whether `pem` holds an RSA public key ("BEGIN PUBLIC KEY" or "BEGIN RSA
// PUBLIC KEY"), as rsa_encrypt reads it; the error names the failing call.
std::expected<void, Error> check_public_key(std::string_view pem);

// RSA-OAEP (SHA-1, MGF1 SHA-1) encryption of `data` with a PEM public key.
// Errors name the libcrypto call that failed and never hold the data.
std::expected<Buffer, Error> rsa_encrypt(std::string_view pem, Bytes data);

// Zeroes `b` in a way the compiler keeps, then empties it: a scramble is as
// good as the password to whoever reads the memory later.
void wipe(Buffer& b);

}  // namespace mysql::auth
