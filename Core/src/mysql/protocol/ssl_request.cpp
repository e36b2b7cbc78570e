// ssl_request.cpp: the SSL request, laid out as handshake_response's head.
#include "protocol/ssl_request.h"

namespace mysql::protocol {

Buffer ssl_request(std::uint32_t capabilities) {
  const Buffer whole = handshake_response(capabilities | kClientSsl, {}, {}, {}, {});
  // The head of the response, the same bytes the response after it starts with.
  return Buffer(whole.begin(), whole.begin() + 32);
}

}  // namespace mysql::protocol
