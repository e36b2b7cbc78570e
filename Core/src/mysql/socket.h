// socket.h: the TCP connection under the protocol: owned descriptor, dialing
// an address, reading and writing whole buffers with a bound on stalls.
// Knows nothing of MySQL packets.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fileio.h"
#include "mysql_types.h"

namespace mysql::detail {

// Owns one file descriptor; closes it on every path.
using Fd = fileio::Fd;

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port", "[v6]:port"; a colon in an unbracketed host is refused.
std::expected<HostPort, Error> split_address(std::string_view address);

// Decimal 0..65535 with an optional '+', empty for 0, or a TCP service name.
std::expected<std::uint16_t, Error> resolve_port(std::string_view port);

// Why connecting failed, and whether that failure may pass by itself.
struct DialError {
  Error error;  // kind network
  bool temporary = false;
};

// Why a read or write failed. `nothing_sent` tells a write that failed
// before its first byte left; `closed` a read that met the peer's end.
struct IoError {
  Error error;  // kind io
  bool nothing_sent = false;
  bool closed = false;
};

class Socket {
 public:
  // Connects by TCP to every address of the host in turn until one accepts,
  // with the system's connect time-out; switches keep-alive and no-delay on
  // and bounds every later wait for bytes by `stall_limit` (0: no bound).
  static std::expected<Socket, DialError> dial(std::string_view address,
                                               std::chrono::milliseconds stall_limit);

  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;

  // Fills all of `out`.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out);
  // Sends all of `data`, one send() call unless the kernel takes less.
  std::expected<void, IoError> write_all(std::span<const std::uint8_t> data);

  int fd() const { return fd_.get(); }

 private:
  explicit Socket(Fd fd);
  Fd fd_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace mysql::detail
