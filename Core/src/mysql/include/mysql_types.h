// mysql_types.h: the client's plain value types, shared by its public
// header and its internals: errors, row values, the local clock of its log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mysql {

enum class ErrorKind {
  io,        // a read or write on the connection failed
  network,   // connecting failed (refused, unresolved, bad port, ...)
  protocol,  // the peer sent something this client cannot accept
  server,    // the server answered with an error packet
  auth,      // authentication could not be completed
};

struct Error {
  ErrorKind kind = ErrorKind::protocol;
  std::uint16_t server_code = 0;  // server's error number when kind == server
  std::string message;            // server text verbatim, or ours; never the password
};

// Bound on one payload from the server: the protocol's own maximum
// (max_allowed_packet is at most 1 GiB). More fails the operation as a
// protocol error and breaks the connection.
inline constexpr std::size_t kMaxPayload = std::size_t{1} << 30;

// Local calendar time for the "[mysql] " lines on standard error.
using LocalTime = std::function<std::tm()>;

// One value of a text result row: the server's text, or nullopt for NULL.
// Views point into the row buffer and stay valid until the next call to
// next() or close().
using Value = std::optional<std::string_view>;

}  // namespace mysql
