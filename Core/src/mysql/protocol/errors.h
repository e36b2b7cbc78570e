// errors.h: the makers of the errors found in the server's bytes, one per
// kind of failure, with the facts known there. The stage is the client's to
// add (client/policy.h), and what a failure means is decided there too.
#pragma once

#include <cstdint>
#include <string>

#include "mysql_types.h"

namespace mysql::detail {

// A packet of length zero where a payload starts: nothing after it on the
// connection can be cut into packets, though the server did send it.
inline Error framing_error(std::string message) {
  return Error{.kind = ErrorKind::framing, .message = std::move(message)};
}

// The peer sent something this client cannot accept: nothing after it on
// the connection can be trusted.
inline Error protocol_error(std::string message) {
  return Error{.kind = ErrorKind::protocol, .message = std::move(message)};
}

// The server refused the command in good order.
inline Error server_error(std::uint16_t code, std::string message) {
  return Error{.kind = ErrorKind::server,
               .server_code = code,
               .message = std::move(message),
               .in_good_order = true};
}

// The client turned down what the server asked for, and the exchange ended
// in good order.
inline Error refusal(std::string message) {
  return Error{.kind = ErrorKind::protocol, .message = std::move(message), .in_good_order = true};
}

// The login cannot be completed by this client.
inline Error auth_error(std::string message) {
  return Error{.kind = ErrorKind::auth, .message = std::move(message)};
}

}  // namespace mysql::detail
