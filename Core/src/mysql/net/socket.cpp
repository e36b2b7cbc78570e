// socket.cpp: dialing, reading and writing the TCP connection.
#include "net/socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "net/errors.h"

namespace mysql::detail {
namespace {

// Room for one entry of the services database; doubled while the C library
// asks for more, up to the most a sane entry could need.
constexpr std::size_t kServiceEntryRoom = 1024;
constexpr std::size_t kMaxServiceEntryRoom = std::size_t{1} << 20;

bool temporary_errno(int err) {
  return err == ETIMEDOUT || err == EINTR || err == EMFILE || err == ENFILE;
}

struct AddrinfoFree {
  void operator()(addrinfo* p) const { freeaddrinfo(p); }
};

std::string numeric_address(const sockaddr* sa, socklen_t len) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) !=
      0) {
    return "?";
  }
  if (sa->sa_family == AF_INET6) return std::string("[") + host + "]:" + serv;
  return std::string(host) + ":" + serv;
}

bool set_flag(int fd, int level, int name) {
  int one = 1;
  return setsockopt(fd, level, name, &one, sizeof one) == 0;
}

bool set_timeout(int fd, int name, std::chrono::milliseconds limit) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return setsockopt(fd, SOL_SOCKET, name, &tv, sizeof tv) == 0;
}

}  // namespace

std::expected<std::uint16_t, Error> resolve_port(std::string_view port) {
  if (port.empty()) return 0;
  // from_chars takes neither sign for an unsigned type: the '+' goes first.
  const char* const first = port.data() + (port.front() == '+' ? 1 : 0);
  const char* const end = port.data() + port.size();
  std::uint16_t v = 0;
  const auto [stop, ec] = std::from_chars(first, end, v);
  // Digits to the end: a number, in range or not; anything else is a name.
  if (stop == end && ec != std::errc::invalid_argument) {
    if (ec == std::errc::result_out_of_range) {
      return std::unexpected(network_error("invalid port " + std::string(port)));
    }
    return v;
  }
  std::string name(port);
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(network_error("unknown port " + name));
  }
  servent entry{};
  servent* found = nullptr;
  std::vector<char> buf(kServiceEntryRoom);
  while (true) {
    int rc = getservbyname_r(name.c_str(), "tcp", &entry, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < kMaxServiceEntryRoom) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) {
      return std::unexpected(network_error("unknown port tcp/" + name));
    }
    return static_cast<std::uint16_t>(ntohs(static_cast<std::uint16_t>(found->s_port)));
  }
}

Socket::Socket(fileio::Fd fd, const addrinfo& to) : fd_(std::move(fd)) {
  peer_.len = std::min<socklen_t>(to.ai_addrlen, sizeof peer_.addr);
  std::memcpy(&peer_.addr, to.ai_addr, peer_.len);
}

bool Peer::operator==(const Peer& other) const {
  return len == other.len && std::memcmp(&addr, &other.addr, len) == 0;
}

std::vector<const addrinfo*> dial_order(const addrinfo* list, const Peer* last) {
  std::vector<const addrinfo*> order;
  const addrinfo* held = nullptr;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    const bool is_last = last != nullptr && held == nullptr && ai->ai_addrlen == last->len &&
                         std::memcmp(ai->ai_addr, &last->addr, last->len) == 0;
    if (is_last) {
      held = ai;
    } else {
      order.push_back(ai);
    }
  }
  if (held != nullptr) order.push_back(held);
  return order;
}

namespace {

using AddressList = std::unique_ptr<addrinfo, AddrinfoFree>;

// Every TCP address of `host`; a failure of the name service that may pass
// is temporary.
std::expected<AddressList, Error> look_up(const std::string& host, std::uint16_t port) {
  if (host.find('\0') != std::string::npos) {
    return std::unexpected(network_error("lookup " + host + ": invalid host name"));
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* raw = nullptr;
  const std::string service = std::to_string(port);
  const int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &raw);
  AddressList list(raw);
  if (rc != 0) {
    const int err = errno;
    const std::string why = rc == EAI_SYSTEM ? errno_text(err) : gai_strerror(rc);
    const bool temporary = rc == EAI_AGAIN || (rc == EAI_SYSTEM && temporary_errno(err));
    return std::unexpected(network_error("lookup " + host + ": " + why, temporary));
  }
  return list;
}

// A connected socket to one address. The connect blocks, so the system's
// connect time-out applies.
std::expected<fileio::Fd, Error> connect_to(const addrinfo& ai) {
  fileio::Fd fd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
  if (!fd) {
    const int err = errno;
    return std::unexpected(network_error("socket: " + errno_text(err), temporary_errno(err)));
  }
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) {
    const int err = errno;
    const std::string where = numeric_address(ai.ai_addr, ai.ai_addrlen);
    return std::unexpected(
        network_error("dial tcp " + where + ": connect: " + errno_text(err), temporary_errno(err)));
  }
  return fd;
}

// Keep-alive, no delay, and the stall bound. The bound is set only after the
// connect: on Linux SO_SNDTIMEO would also cut the connect short, which must
// take the system's own time-out.
std::expected<void, Error> tune(int fd, std::chrono::milliseconds stall_limit) {
  const char* failed = nullptr;
  const bool bounded = stall_limit.count() > 0;
  if (!set_flag(fd, SOL_SOCKET, SO_KEEPALIVE)) {
    failed = "SO_KEEPALIVE";
  } else if (!set_flag(fd, IPPROTO_TCP, TCP_NODELAY)) {
    failed = "TCP_NODELAY";
  } else if (bounded && !set_timeout(fd, SO_RCVTIMEO, stall_limit)) {
    failed = "SO_RCVTIMEO";
  } else if (bounded && !set_timeout(fd, SO_SNDTIMEO, stall_limit)) {
    failed = "SO_SNDTIMEO";
  }
  if (failed == nullptr) return {};
  const int err = errno;
  return std::unexpected(
      network_error(std::string("setsockopt ") + failed + ": " + errno_text(err)));
}

}  // namespace

std::expected<Socket, Error> Socket::dial(std::string_view host, std::string_view port,
                                          std::chrono::milliseconds stall_limit, const Peer* last) {
  auto name = dial_host(host);
  if (!name) return std::unexpected(name.error());
  auto number = resolve_port(port);
  if (!number) return std::unexpected(number.error());
  auto list = look_up(*name, *number);
  if (!list) return std::unexpected(list.error());

  // Each address in turn; the first failure is the one reported.
  std::optional<Error> first;
  for (const addrinfo* ai : dial_order(list->get(), last)) {
    auto fd = connect_to(*ai);
    if (!fd) {
      if (!first) first = std::move(fd.error());
      continue;
    }
    if (auto tuned = tune(fd->get(), stall_limit); !tuned) return std::unexpected(tuned.error());
    return Socket(std::move(*fd), *ai);
  }
  if (!first) first = network_error("lookup " + *name + ": no address");
  return std::unexpected(*first);
}

bool Socket::peer_spoke() const {
  std::uint8_t byte = 0;
  while (true) {
    // A byte, or 0 for the peer's close.
    if (::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
    if (errno == EINTR) continue;
    return errno != EAGAIN && errno != EWOULDBLOCK;
  }
}

}  // namespace mysql::detail
