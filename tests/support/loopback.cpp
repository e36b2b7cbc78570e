// Loopback sockets for the tests' relays.
#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace gdtest {

// Binding to port 0 lets the kernel pick a free loopback port, which getsockname reads back and
// Listener keeps as text, the form connect_local and peer_ends_arrived take. A failed set-up
// returns a Listener with fd_ -1 and an empty port_. Listener closes its own socket, but
// descriptors from accept and connect_local are the caller's to close.
Listener listen_local() {
  Listener l;
  l.fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (l.fd_ < 0 || bind(l.fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      listen(l.fd_, 16) != 0 || getsockname(l.fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    l.close();
    return l;
  }
  l.port_ = std::to_string(ntohs(a.sin_port));
  return l;
}

Listener::~Listener() { close(); }

Listener::Listener(Listener&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), port_(std::move(other.port_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    port_ = std::move(other.port_);
  }
  return *this;
}

int Listener::accept() const { return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC); }

void Listener::close() {
  // The :: reaches the system call, which the member's name hides. Setting fd_ to -1 afterwards
  // makes a second close do nothing.
  if (fd_ >= 0) (void)::close(fd_);
  fd_ = -1;
}

int connect_local(const std::string& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // std::stoi throws on an empty port, such as that of a Listener that failed.
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(port)));
  if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

bool peer_ends_arrived(const std::string& port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    // A reset socket has no peer any more.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0 ||
        peer.sin_family != AF_INET || std::to_string(ntohs(peer.sin_port)) != port) {
      continue;
    }
    pollfd p{fd, POLLRDHUP, 0};
    // The zero timeout only looks at the present state. One connection to the port whose other end
    // is still open makes the answer false; with no such connection it is true.
    if (poll(&p, 1, 0) != 1 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) return false;
  }
  return true;
}

bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    // send may take fewer bytes than asked: 4 of 10 leaves 6 for the next turn. MSG_NOSIGNAL turns
    // a closed peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace gdtest
