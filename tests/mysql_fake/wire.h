// wire.h — what the fake server reads the client's packets with: the
// handshake response parsed, the scrambles and RSA key it checks the
// client's answers with. The payloads it sends are server_packets.h's;
// framing (length + sequence id) is fake_server's.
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

#include "server_packets.h"
#include "stderr_capture.h"

namespace fake {

// The packets a server sends come from the tests' shared kit.
using namespace gdtest::packets;

bool contains(View haystack, std::string_view needle);

// 0x03 and the statement: what is_query expects.
Bytes com_query(std::string_view sql);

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
