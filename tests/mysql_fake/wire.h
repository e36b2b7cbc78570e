// wire.h — what the fake server reads the client's packets with: the
// handshake response parsed. The scrambles and the RSA key it checks the
// client's answers with are auth_oracles.h's, the payloads it sends
// server_packets.h's; framing (length + sequence id) is fake_server's.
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

#include "auth_oracles.h"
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

using gdtest::native_scramble;
using gdtest::sha2_scramble;
using gdtest::StderrCapture;
using gdtest::TestKey;
using gdtest::xor_with_challenge;

}  // namespace fake
