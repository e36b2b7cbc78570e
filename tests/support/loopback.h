// TCP on 127.0.0.1 for the relays and fake servers of the tests.
#pragma once

#include <cstddef>
#include <string>

namespace gdtest {

// A socket listening on a port of 127.0.0.1, closed when it goes.
class Listener {
 public:
  Listener() = default;  // listens nowhere
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int fd() const { return fd_; }
  const std::string& port() const { return port_; }
  // The next connection in the queue (waits for one); -1 on failure.
  int accept() const;
  // Stops listening: the port refuses from now on.
  void close();

 private:
  friend Listener listen_local();
  int fd_ = -1;
  std::string port_;
};

// Listening on a free port; fd() is -1 when that failed.
Listener listen_local();

// A connected socket to 127.0.0.1:`port`, or -1.
int connect_local(const std::string& port);

// No socket of this process connected to 127.0.0.1:`port` is still waiting
// for its peer's end: each has had the FIN or the reset.
bool peer_ends_arrived(const std::string& port);

// All `n` bytes, or false; a peer that has gone gives false, not SIGPIPE.
bool send_all(int fd, const char* p, std::size_t n);

}  // namespace gdtest
