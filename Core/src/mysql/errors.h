// errors.h: the only places an Error is made inside the client, one per kind
// of failure, so that what it means for the connection and for a retry is
// fixed where the failure is found.
#pragma once

#include <cstdint>
#include <string>

#include "mysql_types.h"

namespace mysql::detail {

// A read or write on the connection failed: its state is unknown. A write
// that failed before its first byte left says so with `nothing_sent`.
inline Error io_error(std::string message, bool nothing_sent = false) {
  return Error{ErrorKind::io, 0, std::move(message), true, nothing_sent};
}

// The peer sent something this client cannot accept: nothing after it on
// the connection can be trusted.
inline Error protocol_error(std::string message) {
  return Error{ErrorKind::protocol, 0, std::move(message), true, false};
}

// The server refused the command in good order; the connection stays
// usable, unless the server said it is not ready to serve at all.
inline Error server_error(std::uint16_t code, std::string message) {
  return Error{ErrorKind::server, code, std::move(message), code == kNodeNotReady, false};
}

// The client turned down what the server asked for, and the exchange ended
// in good order: the connection stays usable.
inline Error refusal(std::string message) {
  return Error{ErrorKind::protocol, 0, std::move(message), false, false};
}

// No connection came about. Only a temporary failure is worth another attempt.
inline Error network_error(std::string message, bool temporary = false) {
  return Error{ErrorKind::network, 0, std::move(message), true, temporary};
}

// The login cannot be completed by this client; the connection is dropped.
inline Error auth_error(std::string message) {
  return Error{ErrorKind::auth, 0, std::move(message), true, false};
}

}  // namespace mysql::detail
