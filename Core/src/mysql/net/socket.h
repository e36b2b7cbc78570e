// socket.h: the TCP connection under the protocol: dialing
// an address, moving bytes with a bound on stalls. Knows nothing of MySQL
// packets and keeps no buffer of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <netdb.h>
#include <sys/socket.h>
#include <sys/types.h>

#include "fileio.h"
#include "mysql_types.h"
#include "net/fd_io.h"
#include "net/host.h"
#include "net/tls.h"

namespace mysql::detail {

// Decimal 0..65535 with an optional '+', empty for 0, or a TCP service name.
std::expected<std::uint16_t, Error> resolve_port(std::string_view port);

// The address a connection was made to.
struct Peer {
  sockaddr_storage addr{};
  socklen_t len = 0;
  bool operator==(const Peer& other) const;
};

// The order in which to try the resolved addresses: as the resolver gave
// them, except that `last` comes after all the others.
std::vector<const addrinfo*> dial_order(const addrinfo* list, const Peer* last);

class Socket {
 public:
  // Connects by TCP to every address of `host` (read by dial_host) at `port`
  // (by resolve_port) in turn (dial_order) until one accepts, with the
  // system's connect time-out; switches keep-alive and no-delay on and
  // bounds every later wait for bytes by `stall_limit` (0: no bound). A failure is a network error,
  // with `temporary` set when it may pass by itself.
  static std::expected<Socket, Error> dial(std::string_view host, std::string_view port,
                                           std::chrono::milliseconds stall_limit,
                                           const Peer* last = nullptr);

  Socket(Socket&&) noexcept = default;
  Socket& operator=(Socket&&) noexcept = default;

  // One receive into `out` (receive_some), through TLS once it stands.
  std::expected<std::size_t, Error> read_some(std::span<std::uint8_t> out) {
    if (stream_) [[unlikely]]
      return stream_->read_some(out);
    return receive_some(fd_.get(), out);
  }
  // All of `data` (send_all), through TLS once it stands.
  std::expected<void, Error> write_all(std::span<const std::uint8_t> data) {
    if (stream_) [[unlikely]]
      return stream_->write_all(data);
    return send_all(fd_.get(), data);
  }

  // From here on the bytes go through TLS on this descriptor (TlsStream::start).
  std::expected<void, Error> start_tls(const TlsContext& ctx, std::string_view host) {
    auto stream = TlsStream::start(ctx, fd_.get(), host);
    if (!stream) return std::unexpected(std::move(stream.error()));
    stream_ = std::move(*stream);
    return {};
  }
  // TlsStream::summary, or empty without TLS.
  std::string tls_summary() const { return stream_ ? stream_->summary() : std::string(); }

  // Something arrived or the peer closed, with no read asked for: on an
  // idle connection, the server has given it up (MySQL's 4031 before it
  // closes one, a shutdown, a close). One look, no wait, nothing taken.
  bool peer_spoke() const;

  int fd() const { return fd_.get(); }
  const Peer& peer() const { return peer_; }

 private:
  Socket(fileio::Fd fd, const addrinfo& to);
  fileio::Fd fd_;
  Peer peer_;
  // The TLS over the descriptor once started, else empty. Declared after
  // fd_: the stream ends before its descriptor closes.
  std::unique_ptr<TlsStream> stream_;
};

}  // namespace mysql::detail
