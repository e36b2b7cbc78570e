// errors.h: the makers of the socket's errors, with the facts known where
// the system call failed. The stage is the client's to add.
#pragma once

#include <string>

#include "mysql_types.h"

namespace mysql::detail {

// strerror_r's text for `err`.
std::string errno_text(int err);

// A read or write on the socket failed: the connection's state is unknown.
// A write that failed before its first byte left says so.
inline Error io_failure(std::string message, bool wrote_any = true) {
  return Error{.kind = ErrorKind::io,
               .message = std::move(message),
               .wrote_any = wrote_any,
               .temporary = true};
}

// The peer broke the rules of the stream (a TLS alert, a record that does
// not decrypt): the connection cannot go on, and nothing says it may pass.
inline Error protocol_failure(std::string message) {
  return Error{.kind = ErrorKind::protocol, .message = std::move(message)};
}

// No connection came about; `temporary` when the cause may pass by itself.
inline Error network_error(std::string message, bool temporary = false) {
  return Error{.kind = ErrorKind::network, .message = std::move(message), .temporary = temporary};
}

}  // namespace mysql::detail
