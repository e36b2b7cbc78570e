// A TCP relay between a client under test and a server, standing in for the
// network between them: hooks see the bytes and hold back the server's,
// and the relay can reset connections or stop answering new ones, as a
// middlebox, a crashed peer host or a vanished one would.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "loopback.h"

namespace gdtest {

class Relay {
 public:
  enum class From { client, server };

  // Each connection has a thread of its own, so a hook may run on several
  // at once. Connections are numbered from 0 in the order they came.
  struct Hooks {
    // Runs before any byte of the connection passes.
    std::function<void(int conn, int client_port)> on_accept;
    // Bytes that have just been passed on.
    std::function<void(int conn, From from, std::string_view bytes)> on_bytes;
    // How many of the server's bytes the connection may pass on in all;
    // past that its client waits as on a server gone quiet in mid-answer.
    // Asked before each read, and at once after wake(). Unset: no limit.
    std::function<std::size_t(int conn)> server_allowance;
    // Asked with each piece of bytes read, before any of it passes on: how
    // many of them pass before the connection is reset as by reset_all; the
    // piece's size or more passes it all. Unset: all pass.
    std::function<std::size_t(int conn, From from, std::string_view bytes)> cut_at;
    // May change each piece of bytes read, before the other hooks see it and
    // it passes on, as a middlebox that tampers with them. Unset: as read.
    std::function<void(int conn, From from, std::span<char> bytes)> rewrite;
  };

  // Relays connections on a free 127.0.0.1 port to 127.0.0.1:`server_port`.
  // With `netns` (a network namespace's file) it listens inside that
  // namespace, and still reaches the server in the caller's.
  explicit Relay(const std::string& server_port, Hooks hooks = {}, const std::string& netns = "");
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Empty when the relay could not listen.
  const std::string& port() const { return port_; }

  // Every open connection asks server_allowance again.
  void wake();

  // Closes every connection open now with SO_LINGER 0, so the client's
  // side gets RST rather than FIN; returns once they are all gone. Later
  // connections are relayed as before.
  void reset_all() { reset(-1); }
  // The same for every connection but `spared`.
  void reset_all_but(int spared) { reset(spared); }
  // Connections reset so far.
  int resets() const { return resets_; }
  // Connections not yet ended, by either side or by a reset.
  int open_connections();

  // New connection attempts get no answer at all, as from a host that has
  // vanished: the listening socket's queue is kept full, so the kernel
  // drops their SYNs. Open connections go on.
  void stop_accepting();
  void resume_accepting();

 private:
  // One relayed connection; its thread owns the sockets until `done`.
  struct Link {
    Link() = default;
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;
    ~Link();
    int conn = 0;
    int client = -1;
    int server = -1;
    int wake[2] = {-1, -1};
    bool done = false;  // guarded by mu_
  };

  void reset(int spared);
  // Runs `f` on a thread of its own inside netns_ (or the caller's).
  void in_netns(const std::function<void()>& f) const;
  void accept_loop();
  void relay(Link* link);
  // How much of `bytes` passes on before the connection is reset.
  std::size_t passing(int conn, From from, std::string_view bytes) const;

  std::string server_port_;
  Hooks hooks_;
  std::string netns_;
  std::string port_;
  Listener listener_;
  int stop_pipe_[2] = {-1, -1};
  int control_pipe_[2] = {-1, -1};  // wakes the acceptor when accepting_ changes
  std::atomic<bool> accepting_{true};
  int filler_ = -1;  // the queued connection that keeps the queue full
  std::atomic<int> resets_{0};
  std::mutex mu_;
  std::vector<std::unique_ptr<Link>> links_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gdtest
