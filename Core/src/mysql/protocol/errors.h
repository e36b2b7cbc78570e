// errors.h: the only places an Error is made inside the client, one per kind
// of failure, with the facts known where the failure is found. The stage is
// the connection's to add, as every failure passes it on the way out.
#pragma once

#include <cstdint>
#include <string>

#include "mysql_types.h"

namespace mysql::detail {

// A read or write on the socket failed: the connection's state is
// unknown. A write that failed before its first byte left says so.
inline Error io_failure(std::string message, bool wrote_any = true) {
  Error e{ErrorKind::io, 0, std::move(message), true};
  e.wrote_any = wrote_any;
  e.temporary = true;
  return e;
}

// The bytes received cannot be cut into packets: the connection's state is
// unknown, and the cause is the peer's.
inline Error framing_error(std::string message) {
  return Error{ErrorKind::io, 0, std::move(message), true};
}

// The idle connection taken had been noted as broken: nothing went out on it.
inline Error broken_idle() {
  Error e{ErrorKind::io, 0, "connection was broken", true, Stage::idle};
  e.wrote_any = false;
  return e;
}

// The peer sent something this client cannot accept: nothing after it on
// the connection can be trusted.
inline Error protocol_error(std::string message) {
  return Error{ErrorKind::protocol, 0, std::move(message), true};
}

// The server refused the command in good order; the connection stays
// usable, unless the server said it is not ready to serve at all.
inline Error server_error(std::uint16_t code, std::string message) {
  return Error{ErrorKind::server, code, std::move(message), code == kNodeNotReady};
}

// The client turned down what the server asked for, and the exchange ended
// in good order: the connection stays usable.
inline Error refusal(std::string message) {
  return Error{ErrorKind::protocol, 0, std::move(message), false};
}

// No connection came about.
inline Error network_error(std::string message, bool temporary = false) {
  Error e{ErrorKind::network, 0, std::move(message), true, Stage::dial};
  e.temporary = temporary;
  return e;
}

// An exchange ran out of memory half-way: the connection's state is unknown.
// The text needs no allocation of its own.
inline Error out_of_memory() { return protocol_error("out of memory"); }

// The login cannot be completed by this client; the connection is dropped.
inline Error auth_error(std::string message) {
  return Error{ErrorKind::auth, 0, std::move(message), true};
}

}  // namespace mysql::detail
