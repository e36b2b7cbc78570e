// ssl_request.h: the short handshake response that asks for TLS before the
// real one, which then goes over the encrypted stream.
#pragma once

#include <cstdint>

#include "protocol/protocol.h"

namespace mysql::protocol {

inline constexpr std::uint32_t kClientSsl = 1U << 11;

// The first 32 bytes of a HandshakeResponse41: caps<4> with kClientSsl,
// max_packet<4>, charset<1>, filler<23>; `capabilities` as the response
// after it will carry them.
Buffer ssl_request(std::uint32_t capabilities);

}  // namespace mysql::protocol
