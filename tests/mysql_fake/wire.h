// wire.h — server-side MySQL packets for the fake server: payloads it sends,
// the handshake response it parses, and the scrambles and RSA key it checks
// the client's answers with. Framing (length + sequence id) is fake_server's.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stderr_capture.h"

namespace fake {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// Capability flags.
inline constexpr std::uint32_t kLongPassword = 1U << 0;
inline constexpr std::uint32_t kFoundRows = 1U << 1;
inline constexpr std::uint32_t kLongFlag = 1U << 2;
inline constexpr std::uint32_t kConnectWithDb = 1U << 3;
inline constexpr std::uint32_t kCompress = 1U << 5;
inline constexpr std::uint32_t kLocalFiles = 1U << 7;
inline constexpr std::uint32_t kProtocol41 = 1U << 9;
inline constexpr std::uint32_t kInteractive = 1U << 10;
inline constexpr std::uint32_t kSsl = 1U << 11;
inline constexpr std::uint32_t kTransactions = 1U << 13;
inline constexpr std::uint32_t kSecureConnection = 1U << 15;
inline constexpr std::uint32_t kMultiStatements = 1U << 16;
inline constexpr std::uint32_t kMultiResults = 1U << 17;
inline constexpr std::uint32_t kPluginAuth = 1U << 19;
inline constexpr std::uint32_t kConnectAttrs = 1U << 20;
inline constexpr std::uint32_t kPluginAuthLenencData = 1U << 21;
inline constexpr std::uint32_t kDeprecateEof = 1U << 24;

// What a current server offers, less the long column flag (tests add it).
inline constexpr std::uint32_t kServerCaps =
    kLongPassword | kFoundRows | kConnectWithDb | kLocalFiles | kProtocol41 | kTransactions |
    kSecureConnection | kMultiStatements | kMultiResults | kPluginAuth;

// Status flags.
inline constexpr std::uint16_t kAutocommit = 0x0002;
inline constexpr std::uint16_t kMoreResults = 0x0008;

std::string as_text(View bytes);
Bytes as_bytes(std::string_view text);
std::string hex(View bytes);
bool contains(View haystack, std::string_view needle);

// A 20-byte challenge without NUL bytes, different for each seed.
std::string challenge(std::uint8_t seed);

struct Greeting {
  std::uint8_t protocol = 10;
  std::uint32_t caps = kServerCaps | kLongFlag;
  std::string challenge = fake::challenge(1);
  std::string plugin = "mysql_native_password";
};

// Protocol::HandshakeV10 (or the same layout with another version byte).
Bytes greeting(const Greeting& g);
// Protocol::HandshakeV9: version, server version, thread id, scramble.
Bytes greeting_v9();

Bytes ok(std::uint64_t affected = 0, std::uint16_t status = kAutocommit);
// An empty `state` leaves out the '#' marker, as servers do before the login.
Bytes err(std::uint16_t code, std::string_view state, std::string_view message);
Bytes eof(std::uint16_t status = kAutocommit);
Bytes column_count(std::uint64_t n);
Bytes column(std::string_view name);
Bytes row(const std::vector<std::optional<std::string>>& values);
Bytes auth_switch(std::string_view plugin, std::string_view data);
Bytes auth_more(std::string_view data);
Bytes com_query(std::string_view sql);
// 0xfb + file name: the server asks for a file of the client's.
Bytes local_infile(std::string_view file);
void put_lenenc(Bytes& out, std::uint64_t n);

struct HandshakeResponse {
  std::uint32_t caps = 0;
  std::uint32_t max_packet = 0;
  std::uint8_t charset = 0;
  bool filler_zero = false;
  std::string user;
  Bytes auth;
  std::optional<std::string> database;
  std::optional<std::string> plugin;
};

// Protocol::HandshakeResponse41, read as its own capability flags say.
std::expected<HandshakeResponse, std::string> parse_handshake_response(View payload);

// SHA1(pw) XOR SHA1(challenge + SHA1(SHA1(pw))); empty for an empty password.
Bytes native_scramble(std::string_view password, std::string_view challenge);
// SHA256(pw) XOR SHA256(SHA256(SHA256(pw)) + challenge); empty for an empty password.
Bytes sha2_scramble(std::string_view password, std::string_view challenge);
// (password + NUL) XOR the challenge, repeated over its length.
Bytes xor_with_challenge(std::string_view password, std::string_view challenge);

// An RSA key pair made once per test binary.
class RsaKey {
 public:
  static const RsaKey& shared();
  const std::string& public_pem() const { return pem_; }
  // OAEP (SHA-1) decryption with the private key; nullopt when it fails.
  std::optional<Bytes> decrypt(View cipher) const;

  struct Impl;

 private:
  RsaKey();
  std::shared_ptr<Impl> impl_;
  std::string pem_;
};

using gdtest::StderrCapture;

}  // namespace fake
