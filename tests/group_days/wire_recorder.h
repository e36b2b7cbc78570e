// A TCP relay between a client under test and the real server that records
// the statements the client sends, byte for byte. The server's general log
// trims trailing blanks; this shows the text as it went over the wire.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace gdtest {

class WireRecorder {
 public:
  // Relays connections on a free 127.0.0.1 port to 127.0.0.1:`server_port`.
  explicit WireRecorder(const std::string& server_port);
  ~WireRecorder();
  WireRecorder(const WireRecorder&) = delete;
  WireRecorder& operator=(const WireRecorder&) = delete;

  const std::string& port() const { return port_; }

  // The text of every query command sent so far, in the order of sending
  // (per connection; connections interleave as they happened).
  std::vector<std::string> queries();

  // While held, nothing the server sends reaches the client, which then
  // waits as on a server that stopped answering.
  void hold_server_replies(bool hold) { hold_ = hold; }

 private:
  void accept_loop();
  void relay(int client, int server);
  void scan(std::string& pending);

  std::string server_port_;
  std::string port_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> hold_{false};
  std::mutex mu_;
  std::vector<std::string> queries_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace gdtest
