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
#include "net/tls.h"

namespace mysql::detail {

// The host a connection is made to: the local machine over IPv4 when the
// settings name none.
std::string_view host_or_local(std::string_view host);

// The name to look up for a settings host: host_or_local's for none, an
// IPv6 address without its brackets; a colon outside brackets,
// or a stray bracket, is refused.
std::expected<std::string, Error> dial_host(std::string_view host);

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

  // One receive into `out`: at least one byte. The peer's end is the
  // error "unexpected EOF". Every failure breaks the connection.
  std::expected<std::size_t, Error> read_some(std::span<std::uint8_t> out) {
    if (tls_) [[unlikely]]
      return tls_->read_some(out);
    // Inline up to the first receive that brings a byte: no call around recv.
    const ssize_t r = ::recv(fd_.get(), out.data(), out.size(), 0);
    if (r > 0) [[likely]]
      return static_cast<std::size_t>(r);
    return read_on(out, r);
  }
  // Sends all of `data`, one send() call unless the kernel takes less. A
  // failure before the first byte left has `wrote_any` false.
  std::expected<void, Error> write_all(std::span<const std::uint8_t> data) {
    if (tls_) [[unlikely]]
      return tls_->write_all(data);
    // Inline up to the one send() that takes everything, as it nearly always does.
    const ssize_t r = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (r >= 0 && static_cast<std::size_t>(r) == data.size()) [[likely]]
      return {};
    return write_on(data, r);
  }

  // From here on the bytes go through TLS on this descriptor (TlsStream::start).
  std::expected<void, Error> start_tls(const TlsContext& ctx, std::string_view host) {
    auto stream = TlsStream::start(ctx, fd_.get(), host);
    if (!stream) return std::unexpected(std::move(stream.error()));
    tls_ = std::move(*stream);
    return {};
  }
  // TlsStream::summary, or empty without TLS.
  std::string tls_summary() const { return tls_ ? tls_->summary() : std::string(); }

  // Something arrived or the peer closed, with no read asked for: on an
  // idle connection, the server has given it up (MySQL's 4031 before it
  // closes one, a shutdown, a close). One look, no wait, nothing taken.
  bool peer_spoke() const;

  int fd() const { return fd_.get(); }
  const Peer& peer() const { return peer_; }

 private:
  Socket(fileio::Fd fd, const addrinfo& to);
  // The rest of read_some after a receive that gave `r`: the end, a failure,
  // or an interruption to receive again after.
  [[gnu::cold]] std::expected<std::size_t, Error> read_on(std::span<std::uint8_t> out, ssize_t r);
  // The rest of write_all after a send() that gave `r`: less than all, or a failure.
  [[gnu::cold]] std::expected<void, Error> write_on(std::span<const std::uint8_t> data, ssize_t r);
  fileio::Fd fd_;
  Peer peer_;
  // Declared after fd_: the TLS stream ends before its descriptor closes.
  std::unique_ptr<TlsStream> tls_;
};

}  // namespace mysql::detail
