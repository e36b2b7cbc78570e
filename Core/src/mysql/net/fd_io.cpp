// fd_io.cpp: the cold ends of a receive and a send.
#include "net/fd_io.h"

#include <cerrno>
#include <string>

#include "net/errors.h"

namespace mysql::detail {

std::expected<std::size_t, Error> receive_rest(int fd, std::span<std::uint8_t> out, ssize_t r) {
  while (true) {
    if (r > 0) return static_cast<std::size_t>(r);
    if (r == 0) return std::unexpected(io_failure("unexpected EOF"));
    const int err = errno;
    if (err != EINTR) {
      return std::unexpected(io_failure((err == EAGAIN || err == EWOULDBLOCK)
                                            ? "read: i/o timeout"
                                            : "read: " + errno_text(err)));
    }
    r = ::recv(fd, out.data(), out.size(), 0);
  }
}

std::expected<void, Error> send_rest(int fd, std::span<const std::uint8_t> data, ssize_t r) {
  std::size_t sent = 0;
  while (true) {
    if (r < 0) {
      const int err = errno;
      if (err != EINTR) {
        return std::unexpected(io_failure((err == EAGAIN || err == EWOULDBLOCK)
                                              ? "write: i/o timeout"
                                              : "write: " + errno_text(err),
                                          sent != 0));
      }
    } else if (r == 0) {
      // A write cut short without an error is reported as the client always
      // has, with the text of a zero-length packet.
      return std::unexpected(io_failure("malformed packet", sent != 0));
    } else {
      sent += static_cast<std::size_t>(r);
      if (sent == data.size()) return {};
    }
    r = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
  }
}

}  // namespace mysql::detail
