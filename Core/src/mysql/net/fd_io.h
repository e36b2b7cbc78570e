// fd_io.h: reading and writing a connected descriptor whose stall bound is
// set as socket options, for the plain socket and for TLS over it alike:
// the one place that goes round an interruption and ends a stall past the
// bound (EAGAIN: the descriptor blocks) as a failure.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>

#include "mysql_types.h"

namespace mysql::detail {

// The rest of receive_some after a receive that gave `r`: the end, a
// failure, or an interruption to receive again after.
[[gnu::cold]] std::expected<std::size_t, Error> receive_rest(int fd, std::span<std::uint8_t> out,
                                                             ssize_t r);
// The rest of send_all after a send() that gave `r`: less than all, or a failure.
[[gnu::cold]] std::expected<void, Error> send_rest(int fd, std::span<const std::uint8_t> data,
                                                   ssize_t r);

// One receive into `out`: at least one byte. The peer's end is the error
// "unexpected EOF", a stall "read: i/o timeout". Every failure breaks the
// connection.
inline std::expected<std::size_t, Error> receive_some(int fd, std::span<std::uint8_t> out) {
  // Inline up to the first receive that brings a byte: no call around recv.
  const ssize_t r = ::recv(fd, out.data(), out.size(), 0);
  if (r > 0) [[likely]]
    return static_cast<std::size_t>(r);
  return receive_rest(fd, out, r);
}

// Sends all of `data`, one send() call unless the kernel takes less
// (MSG_NOSIGNAL: a reset peer must not end the service by SIGPIPE). A
// failure before the first byte left has `wrote_any` false.
inline std::expected<void, Error> send_all(int fd, std::span<const std::uint8_t> data) {
  // Inline up to the one send() that takes everything, as it nearly always does.
  const ssize_t r = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
  if (r >= 0 && static_cast<std::size_t>(r) == data.size()) [[likely]]
    return {};
  return send_rest(fd, data, r);
}

}  // namespace mysql::detail
