// A TCP relay between the service and the server that can end every open
// connection with a reset (RST) towards the service, as a middlebox or a
// crashed peer host would.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gdtest {

class ResetRelay {
 public:
  // Relays connections on a free 127.0.0.1 port to 127.0.0.1:`server_port`.
  // With `netns` (a network namespace's file) it listens inside that
  // namespace, and still reaches the server in the caller's.
  explicit ResetRelay(const std::string& server_port, const std::string& netns = "");
  ~ResetRelay();
  ResetRelay(const ResetRelay&) = delete;
  ResetRelay& operator=(const ResetRelay&) = delete;

  // Empty when the relay could not listen.
  const std::string& port() const { return port_; }

  // The first connection passes on only the first `bytes` of the server's,
  // so the client ends up waiting on it in mid-answer. Set before it comes.
  void hold_first_after(std::size_t bytes) { first_limit_ = bytes; }
  // The client's port of the first connection; 0 before it came.
  int first_client_port() const { return first_client_port_; }
  // Lets the rest of the first connection's answer through.
  void release_first();

  // Closes every connection open now with SO_LINGER 0, so the service's
  // side gets RST rather than FIN; returns once they are all gone. Later
  // connections are relayed as before.
  void reset_all() { reset(false); }
  // The same for every connection but the first.
  void reset_all_but_first() { reset(true); }

  // New connection attempts get no answer at all, as from a host that has
  // vanished: the listening socket's queue is kept full, so the kernel
  // drops their SYNs. Open connections go on.
  void stop_accepting();
  void resume_accepting();
  // Connections reset so far.
  int resets() const { return resets_; }

 private:
  // One relayed connection; its thread owns the sockets until `done`.
  struct Link {
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();
    int client = -1;
    int server = -1;
    int wake[2] = {-1, -1};
    bool done = false;  // guarded by mu_
    bool first = false;
  };

  void reset(bool keep_first);
  // Runs `f` on a thread of its own inside netns_ (or the caller's).
  void in_netns(const std::function<void()>& f) const;
  void accept_loop();
  void relay(Link* link, bool first);

  std::string server_port_;
  std::string port_;
  int listen_fd_ = -1;
  std::string netns_;
  int stop_pipe_[2] = {-1, -1};
  int control_pipe_[2] = {-1, -1};  // wakes the acceptor when accepting_ changes
  std::atomic<bool> accepting_{true};
  int filler_ = -1;  // the queued connection that keeps the queue full
  std::atomic<int> resets_{0};
  std::atomic<std::size_t> first_limit_{SIZE_MAX};
  std::atomic<int> first_client_port_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gdtest
