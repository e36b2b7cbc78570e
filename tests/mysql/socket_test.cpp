// The address rules, and the socket's options, stall bound and failure texts
// against a listening socket of the test's own.
#include "net/socket.h"

#include "client/policy.h"
#include "fileio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "loopback.h"
#include "stderr_capture.h"

namespace {

using fileio::Fd;
using mysql::ErrorKind;
using mysql::detail::Socket;

// Checks how host and port strings become addresses, and how a dialled socket behaves when its
// peer sends, closes, stalls or resets. The Address tests call dial_host, resolve_port and
// dial_order directly, the last on a hand-linked address list. The Socket tests that need a
// connection listen locally, dial, then accept the other end, so one thread holds both ends and
// fixes the order of sends, closes and reads. Failures come back as error values, whose kind and
// flags are checked along with the failure itself.
TEST(Address, HostToLookUp) {
  struct Case {
    std::string host;
    bool ok;
    // Compared only when the host is accepted; a refused one has no name to look at.
    std::string name;
  };
  const Case cases[] = {
      {"db.example", true, "db.example"},
      {"", true, "127.0.0.1"},  // the local machine over IPv4
      {"127.0.0.1", true, "127.0.0.1"},
      {"[::1]", true, "::1"},
      {"[fe80::1%lo]", true, "fe80::1%lo"},
      {"::1", false, ""},  // IPv6 only in brackets
      {"[::1]x", false, ""},
      {"[::1", false, ""},
      {"ho]st", false, ""},
      {"[a[b]", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto name = mysql::detail::dial_host(c.host);
    // Stops the test on a mismatch, because the lines below read either the error or the value and
    // need the right one to be there.
    ASSERT_EQ(name.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(name.error().kind, ErrorKind::network);
      continue;
    }
    EXPECT_EQ(*name, c.name);
  }
}

TEST(Address, Ports) {
  struct Case {
    std::string port;
    // No value means the port must be refused. That differs from 0, which "0" and the empty string
    // do resolve to; dialling with them fails later.
    std::optional<std::uint16_t> value;
  };
  // The last case gives its length explicitly, so the zero byte is part of the string: a parser
  // that stopped there would wrongly accept 33.
  const Case cases[] = {
      {"3306", 3306},
      {"+3306", 3306},
      {"03306", 3306},
      {"0", 0},
      {"", 0},  // no default port
      {"65535", 65535},
      {"65536", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"mysql", 3306},  // from the services database
      {"no-such-service-here", std::nullopt},
      {"-1", std::nullopt},
      {"+", std::nullopt},
      {"++3306", std::nullopt},
      {" 3306", std::nullopt},
      {"3306 ", std::nullopt},
      {"0x10", std::nullopt},
      {std::string("33\0", 3), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    auto p = mysql::detail::resolve_port(c.port);
    ASSERT_EQ(p.has_value(), c.value.has_value()) << (p ? "" : p.error().message);
    if (c.value) {
      EXPECT_EQ(*p, *c.value);
    }
  }
}

// Something to read, an end or an error on `fd` within a few seconds.
bool readable(int fd) {
  pollfd p{fd, POLLIN, 0};
  // The result is 1 when the one descriptor has an event and 0 after five seconds without any.
  // Errors and hang-ups are reported although only POLLIN is asked for.
  return poll(&p, 1, 5000) == 1;
}

int int_option(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof v;
  // A failing call is recorded as a test failure here, so callers need only look at the value.
  EXPECT_EQ(getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// A node that said it is not ready goes after every other address, and is
// still tried when it is the only one left.
TEST(Address, DialOrderPutsTheNodeNotReadyLast) {
  // Both vectors get their full size at once, because the list entries point into them and growing
  // either would leave those pointers dangling.
  std::vector<sockaddr_in> addrs(3);
  std::vector<addrinfo> list(3);
  for (std::size_t i = 0; i < addrs.size(); ++i) {
    addrs[i].sin_family = AF_INET;
    addrs[i].sin_port = htons(3306);
    addrs[i].sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + static_cast<std::uint32_t>(i));
    list[i].ai_addr = reinterpret_cast<sockaddr*>(&addrs[i]);
    list[i].ai_addrlen = sizeof addrs[i];
    list[i].ai_next = i + 1 < list.size() ? &list[i + 1] : nullptr;
  }
  const auto peer_of = [&](std::size_t i) {
    mysql::detail::Peer p;
    p.len = sizeof addrs[i];
    std::memcpy(&p.addr, &addrs[i], p.len);
    return p;
  };
  // Same address as the first entry but port 3307: it must match nothing in the list, so the order
  // stays 0, 1, 2.
  mysql::detail::Peer elsewhere = peer_of(0);
  reinterpret_cast<sockaddr_in*>(&elsewhere.addr)->sin_port = htons(3307);
  struct Case {
    const char* name;
    std::optional<mysql::detail::Peer> last;
    // Positions in the address list, in the order they should be dialled.
    std::vector<std::size_t> order;
  };
  const Case cases[] = {
      {"none noted", std::nullopt, {0, 1, 2}},         {"the first", peer_of(0), {1, 2, 0}},
      {"the middle one", peer_of(1), {0, 2, 1}},       {"already last", peer_of(2), {0, 1, 2}},
      {"same host, other port", elsewhere, {0, 1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::size_t> got;
    for (const addrinfo* ai : mysql::detail::dial_order(list.data(), c.last ? &*c.last : nullptr)) {
      // The returned pointers lead into the list itself, so subtracting its start gives back the
      // position.
      got.push_back(static_cast<std::size_t>(ai - list.data()));
    }
    EXPECT_EQ(got, c.order);
  }
  // Alone, it is still dialled.
  list[0].ai_next = nullptr;
  const mysql::detail::Peer only = peer_of(0);
  EXPECT_EQ(mysql::detail::dial_order(list.data(), &only).size(), 1U);
}

TEST(Socket, OptionsOnEveryNewConnection) {
  const gdtest::Listener l = gdtest::listen_local();
  ASSERT_GE(l.fd(), 0);
  for (std::string host : {"", "127.0.0.1", "localhost"}) {
    SCOPED_TRACE("host '" + host + "'");
    auto s = Socket::dial(host, l.port(), std::chrono::seconds(5));
    ASSERT_TRUE(s.has_value()) << s.error().message;
    // Accepting after the dial works in one thread, since the kernel completes the connection
    // while it waits in the listen queue.
    Fd peer(l.accept());
    ASSERT_TRUE(peer);
    EXPECT_NE(int_option(s->fd(), SOL_SOCKET, SO_KEEPALIVE), 0);
    EXPECT_NE(int_option(s->fd(), IPPROTO_TCP, TCP_NODELAY), 0);
    // Close-on-exec is a flag of the descriptor and not a socket option, hence fcntl.
    EXPECT_NE(fcntl(s->fd(), F_GETFD) & FD_CLOEXEC, 0);
    sockaddr_storage to{};
    socklen_t to_len = sizeof to;
    // The kernel's own answer is the reference for what peer() stored, whichever address family
    // the host led to.
    ASSERT_EQ(getpeername(s->fd(), reinterpret_cast<sockaddr*>(&to), &to_len), 0);
    EXPECT_EQ(s->peer().len, to_len);
    EXPECT_EQ(std::memcmp(&s->peer().addr, &to, to_len), 0) << "peer() names another address";
    timeval tv{};
    socklen_t len = sizeof tv;
    ASSERT_EQ(getsockopt(s->fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
    // The five seconds given to dial must show up as the receive timeout.
    EXPECT_EQ(tv.tv_sec, 5);
  }
}

TEST(Socket, ReadsWhatThePeerSendsAndNamesTheEnd) {
  const gdtest::Listener l = gdtest::listen_local();
  ASSERT_GE(l.fd(), 0);
  auto s = Socket::dial("", l.port(), std::chrono::seconds(5));
  ASSERT_TRUE(s.has_value());
  Fd peer(l.accept());
  ASSERT_TRUE(peer);
  const char msg[] = "hello world";
  ASSERT_EQ(send(peer.get(), msg, 11, MSG_NOSIGNAL), 11);
  // Five bytes at a time, so the eleven sent arrive in reads of 5, 5 and 1.
  std::uint8_t buf[5];
  auto r = s->read_some(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::string(buf, buf + *r), "hello");
  r = s->read_some(buf);
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::string(buf, buf + *r), " worl");
  // Closed while the last byte is still waiting to be read: it must be delivered before the end is
  // reported.
  peer.reset();
  r = s->read_some(buf);  // what was left, then the end
  ASSERT_TRUE(r.has_value()) << r.error().message;
  EXPECT_EQ(std::string(buf, buf + *r), "d");
  r = s->read_some(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::io);
  EXPECT_EQ(r.error().message, "unexpected EOF");
  EXPECT_TRUE(mysql::detail::breaks_connection(r.error()));
  EXPECT_TRUE(r.error().temporary);
}

TEST(Socket, AStalledPeerFailsTheReadAtTheBound) {
  const gdtest::Listener l = gdtest::listen_local();
  ASSERT_GE(l.fd(), 0);
  auto s = Socket::dial("", l.port(), std::chrono::milliseconds(300));
  ASSERT_TRUE(s.has_value());
  // Held open and silent until the test ends; closing it would end the read early, before the time
  // bound could.
  Fd peer(l.accept());
  auto start = std::chrono::steady_clock::now();
  std::uint8_t b[1];
  auto r = s->read_some(b);
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::io);
  // A little under the 300 ms asked for, to allow for timer rounding; the upper bound is wide so
  // that a slow machine still passes.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
}

TEST(Socket, WriteToAClosedPeerReportsWhetherAnythingLeft) {
  const gdtest::Listener l = gdtest::listen_local();
  ASSERT_GE(l.fd(), 0);
  auto s = Socket::dial("", l.port(), std::chrono::seconds(5));
  ASSERT_TRUE(s.has_value());
  Fd peer(l.accept());
  // Closing with unread data makes the peer answer with a reset.
  const char junk[] = "x";
  ASSERT_EQ(send(s->fd(), junk, 1, MSG_NOSIGNAL), 1);
  // Closing before the byte has arrived would be an orderly end and not a reset.
  ASSERT_TRUE(readable(peer.get())) << "the byte never reached the peer";
  peer.reset();
  // Without this wait the write could still be accepted by the kernel, and the failure would come
  // too late to be seen.
  ASSERT_TRUE(readable(s->fd())) << "the peer's reset never came";
  std::vector<std::uint8_t> data(100, 'y');
  auto w = s->write_all(data);
  ASSERT_FALSE(w.has_value());  // and no SIGPIPE either: the test is still running
  EXPECT_EQ(w.error().kind, ErrorKind::io);
  // The very first write fails, so none of the 100 bytes left; this is what marks the failure as
  // one where nothing was sent.
  EXPECT_FALSE(w.error().wrote_any);
  EXPECT_TRUE(mysql::detail::breaks_connection(w.error()));
}

TEST(Socket, DialFailuresAndWhetherTheyPassByThemselves) {
  const std::string closed_port = gdtest::closed_port();
  struct Case {
    const char* name;
    std::string host, port;
  };
  const Case cases[] = {
      {"refused", "127.0.0.1", closed_port},
      {"port 0", "127.0.0.1", "0"},
      {"empty port", "127.0.0.1", ""},
      {"port above 65535", "127.0.0.1", "65536"},
      {"unknown service", "127.0.0.1", "no-such-service-here"},
      {"colon in the port", "127.0.0.1", "33:06"},
      {"unknown host", "no-such-host.invalid", "3306"},
      {"bare IPv6", "::1", "3306"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = Socket::dial(c.host, c.port, std::chrono::seconds(5));
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ErrorKind::network);
    EXPECT_FALSE(s.error().temporary);  // none of these passes by itself
  }
}

}  // namespace
