// A relay between a client under test and the real server that records
// the statements the client sends, byte for byte. The server's general log
// trims trailing blanks; this shows the text as it went over the wire.
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "relay.h"

namespace gdtest {

class WireRecorder {
 public:
  // Relays connections on a free 127.0.0.1 port to 127.0.0.1:`server_port`.
  explicit WireRecorder(const std::string& server_port);

  const std::string& port() const { return relay_.port(); }

  // The text of every query command sent so far, in the order of sending
  // (per connection; connections interleave as they happened).
  std::vector<std::string> queries();

  // While held, nothing the server sends reaches the client, which then
  // waits as on a server that stopped answering.
  void hold_server_replies(bool hold);

 private:
  Relay::Hooks hooks();
  void scan(int conn, std::string_view bytes);

  std::atomic<bool> hold_{false};
  std::mutex mu_;
  std::map<int, std::string> pending_;  // client bytes not yet whole packets
  std::vector<std::string> queries_;
  Relay relay_;  // last: its threads end before what they use goes
};

}  // namespace gdtest
