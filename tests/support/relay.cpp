// The relay's acceptor and its one thread per connection.
#include "relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <utility>

#include "loopback.h"

namespace gdtest {
namespace {

// Accepts TCP connections and copies bytes both ways between each client and a new connection to
// the server. accept_loop() stores a Link under mu_ and starts a thread in relay(), which takes
// each piece through the hooks. Other threads leave a running link's sockets alone: they write a
// byte to a pipe that its poll watches, and read `done` under mu_.
void close_fd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Wake-up letters on a link's pipe.
constexpr char kAskAgain = 'g';
constexpr char kReset = 'r';

}  // namespace

Relay::Relay(const std::string& server_port, Hooks hooks, const std::string& netns)
    : server_port_(server_port), hooks_(std::move(hooks)), netns_(netns) {
  // An early return leaves port_ empty and no thread started, which the destructor allows for.
  if (pipe(stop_pipe_) != 0 || pipe(control_pipe_) != 0) return;
  in_netns([&] { listener_ = listen_local(); });
  if (listener_.fd() < 0) return;
  port_ = listener_.port();
  acceptor_ = std::thread([this] { accept_loop(); });
}

// A thread's network namespace is its own, and a socket stays in the one
// it was made in.
void Relay::in_netns(const std::function<void()>& f) const {
  if (netns_.empty()) {
    f();
    return;
  }
  std::thread([&] {
    const int ns = open(netns_.c_str(), O_RDONLY | O_CLOEXEC);
    // If the namespace cannot be opened or entered, `f` does not run; in the constructor that
    // leaves the listener closed and port_ empty.
    if (ns >= 0 && setns(ns, CLONE_NEWNET) == 0) f();
    if (ns >= 0) close(ns);
  }).join();
}

void Relay::stop_accepting() {
  // Set before the byte is written, so that the acceptor, once woken, builds its next poll set
  // without the listener and leaves the filler in the queue.
  accepting_ = false;
  const char c = 'c';
  (void)!write(control_pipe_[1], &c, 1);
  // A backlog of 0 queues one connection; the filler takes that place.
  (void)listen(listener_.fd(), 0);
  in_netns([&] { filler_ = connect_local(port_); });
}

void Relay::resume_accepting() {
  (void)listen(listener_.fd(), SOMAXCONN);
  // Closing the filler does not take it out of the queue: the acceptor still gets it, as a
  // connection that ends at once but uses up a number.
  close_fd(filler_);
  accepting_ = true;
  const char c = 'c';
  (void)!write(control_pipe_[1], &c, 1);
}

void Relay::wake() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const auto& link : links_) {
    if (!link->done) (void)!write(link->wake[1], &kAskAgain, 1);
  }
}

// relay() has set the sockets it closed to -1, so nothing is closed twice. The wake pipe stays
// open until here because reset() writes to it without the lock, perhaps after the link's thread
// has ended.
Relay::Link::~Link() {
  for (int* fd : {&client, &server, &wake[0], &wake[1]}) close_fd(*fd);
}

Relay::~Relay() {
  if (stop_pipe_[1] >= 0) {
    // No thread reads this byte, so it stays in the pipe and ends the acceptor and every relay
    // thread alike.
    const char c = 'x';
    (void)!write(stop_pipe_[1], &c, 1);
  }
  // The acceptor is joined first, since it is what adds to threads_.
  if (acceptor_.joinable()) acceptor_.join();
  for (auto& t : threads_) t.join();
  listener_.close();
  close_fd(filler_);
  for (int* pipe : {stop_pipe_, control_pipe_}) {
    close_fd(pipe[0]);
    close_fd(pipe[1]);
  }
}

int Relay::open_connections() {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(
      std::count_if(links_.begin(), links_.end(), [](const auto& link) { return !link->done; }));
}

// Connections count from 0, so a `spared` of -1 spares none. A hook must not call this for its own
// connection: the wait would be for the very thread that is waiting.
void Relay::reset(int spared) {
  // The pointers stay good after the lock is released, as links are never removed from links_
  // while the relay lives.
  std::vector<Link*> open;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& link : links_) {
      if (!link->done && link->conn != spared) open.push_back(link.get());
    }
  }
  for (Link* link : open) (void)!write(link->wake[1], &kReset, 1);
  // Each relay thread resets its own connection; wait until all have.
  for (;;) {
    bool all_done = true;
    {
      // Held only for the look at `done`; kept through the wait, it would stop the relay threads
      // from setting it.
      std::lock_guard<std::mutex> lock(mu_);
      for (const Link* link : open) all_done = all_done && link->done;
    }
    if (all_done) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Relay::accept_loop() {
  for (;;) {
    pollfd fds[3] = {{accepting_ ? listener_.fd() : -1, POLLIN, 0},
                     {stop_pipe_[0], POLLIN, 0},
                     {control_pipe_[0], POLLIN, 0}};
    if (poll(fds, 3, -1) < 0) continue;
    if (fds[1].revents != 0) return;
    // Looked at before the listener: if the control byte and the filler's connection arrive
    // together, the byte wins and the filler is not accepted.
    if (fds[2].revents != 0) {
      char c = 0;
      (void)!read(control_pipe_[0], &c, 1);
      continue;
    }
    if (fds[0].revents == 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const int client =
        accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (client < 0) continue;
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = connect_local(server_port_);
    // Leaving here destroys the Link, which closes the client's socket; the connection gets no
    // number.
    if (link->server < 0 || pipe2(link->wake, O_CLOEXEC) != 0) continue;
    Link* raw = link.get();
    {
      std::lock_guard<std::mutex> lock(mu_);
      link->conn = static_cast<int>(links_.size());
      links_.push_back(std::move(link));
    }
    if (hooks_.on_accept) hooks_.on_accept(raw->conn, ntohs(peer.sin_port));
    threads_.emplace_back([this, raw] { relay(raw); });
  }
}

std::size_t Relay::passing(int conn, From from, std::string_view bytes) const {
  return hooks_.cut_at ? std::min(hooks_.cut_at(conn, from, bytes), bytes.size()) : bytes.size();
}

void Relay::relay(Link* link) {
  char buf[65536];
  bool reset = false;
  std::size_t passed = 0;  // server bytes passed on
  for (;;) {
    const std::size_t allowed =
        hooks_.server_allowance ? hooks_.server_allowance(link->conn) : SIZE_MAX;
    // With 100 bytes allowed and 70 passed, 30 may still be read. An allowance lowered to 50 gives
    // 0 instead of wrapping round, and the server is then not read until wake() has the allowance
    // asked again.
    const std::size_t room = passed < allowed ? allowed - passed : 0;
    // A negative descriptor leaves the server out of the poll.
    pollfd fds[4] = {{link->client, POLLIN, 0},
                     {room > 0 ? link->server : -1, POLLIN, 0},
                     {link->wake[0], POLLIN, 0},
                     {stop_pipe_[0], POLLIN, 0}};
    if (poll(fds, 4, -1) < 0) continue;
    if (fds[3].revents != 0) break;
    if (fds[2].revents != 0) {
      char c = 0;
      (void)!read(link->wake[0], &c, 1);
      if (c == kReset) {
        reset = true;
        break;
      }
      continue;
    }
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(link->client, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (hooks_.rewrite) hooks_.rewrite(link->conn, From::client, {buf, std::size_t(n)});
      const std::size_t pass = passing(link->conn, From::client, {buf, std::size_t(n)});
      if (!send_all(link->server, buf, pass)) break;
      if (hooks_.on_bytes && pass > 0) hooks_.on_bytes(link->conn, From::client, {buf, pass});
      // With 4 of 10 bytes let through, the 4 have been sent and reported by now; the other 6 are
      // dropped.
      if (pass < std::size_t(n)) {
        reset = true;
        break;
      }
    }
    if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      const ssize_t n = recv(link->server, buf, std::min(sizeof buf, room), 0);
      if (n <= 0) break;
      if (hooks_.rewrite) hooks_.rewrite(link->conn, From::server, {buf, std::size_t(n)});
      const std::size_t pass = passing(link->conn, From::server, {buf, std::size_t(n)});
      if (!send_all(link->client, buf, pass)) break;
      passed += pass;
      if (hooks_.on_bytes && pass > 0) hooks_.on_bytes(link->conn, From::server, {buf, pass});
      if (pass < std::size_t(n)) {
        reset = true;
        break;
      }
    }
  }
  if (reset) {
    // A zero linger time makes close() send RST and drop unsent bytes.
    const linger abort_close{1, 0};
    (void)setsockopt(link->client, SOL_SOCKET, SO_LINGER, &abort_close, sizeof abort_close);
    // Counted before `done` is set, so resets() includes these connections once reset() returns.
    ++resets_;
  }
  // Closing and setting `done` share one lock, so whoever sees `done` knows that the sockets are
  // closed.
  std::lock_guard<std::mutex> lock(mu_);
  close_fd(link->client);
  close_fd(link->server);
  link->done = true;
}

}  // namespace gdtest
