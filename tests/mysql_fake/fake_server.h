// fake_server.h — a scripted MySQL server on 127.0.0.1 for the client's tests.
// Each accepted connection plays the next script of steps in its own thread;
// what the client sent and every deviation from the script are recorded for
// the test to inspect. Every wait is bounded, so a broken client cannot hang
// the test binary. Packet payloads live in wire.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "wire.h"

namespace fake {

// Gives "" when the payload is what the script expects, else the reason.
using Check = std::function<std::string(View payload)>;
// The payload a server would answer `payload` with.
using Reply = std::function<Bytes(View payload)>;

struct Step {
  enum class Kind {
    expect,    // read one packet (joined over 16 MiB parts), check it
    answer,    // read one packet as expect does, send what `reply` makes of it
    send,      // frame a payload with the next sequence id and send it
    send_raw,  // send bytes as they stand
    close,     // close our end (FIN)
    reset,     // close our end with a reset (RST)
    wait_eof,  // the client must close without sending anything more
    stall,     // read and answer nothing until the client closes
    gate,      // wait until the test calls open_gate()
  };
  Kind kind = Kind::expect;
  std::string what;      // names the step in failure messages
  Check check;           // expect
  Bytes bytes;           // send, send_raw
  bool command = false;  // expect: a new command, its sequence id is 0
  bool slowly = false;   // send: one byte per write, with pauses between
  // send: the client may close before it has read everything, which it is
  // right to do; a reset or broken pipe then ends the script as played.
  bool peer_may_close = false;
  Reply reply{};  // answer; NOLINT(readability-redundant-member-init)
};

using Script = std::vector<Step>;

Step expect(std::string what, Check check);
Step expect_command(std::string what, Check check);
// A packet answered as a server decides, from what it holds.
Step answer(std::string what, Reply reply);
Step send(Bytes payload);
// A send that the client may cut short by closing (see Step::peer_may_close).
Step send_unless_closed(Bytes payload);
Step send_raw(Bytes wire);
Step close_connection();
Step reset_connection();
Step wait_eof();
Step stall();
Step gate();

// The script with every send step sent a byte at a time.
Script slowly(Script s);

// Scripts joined in order.
Script join(std::initializer_list<Script> parts);

// Checks.
Check any_packet();
Check is_payload(Bytes expected);  // also shows both in hex on mismatch
Check is_query(std::string_view sql);
Check is_quit();

class FakeServer {
 public:
  // Connection i plays scripts[i]; a further connection is closed at once
  // and counted as a failure.
  explicit FakeServer(std::vector<Script> scripts);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::string port() const { return listener_.port(); }

  // Waits (bounded) until every connection has ended, then stops accepting.
  void finish();
  // Lets every connection pass its gate steps.
  void open_gate();
  // Waits (bounded) until connection i has played its whole script.
  bool wait_script_done(std::size_t i, std::chrono::milliseconds limit);

  int connections() const;
  std::vector<std::string> failures() const;
  // "" when there were none, else one failure a line.
  std::string failure_text() const;
  // Every byte that connection i received from the client.
  Bytes received(std::size_t i) const;
  // The payloads that connection i's expect steps read, in order.
  std::vector<Bytes> packets(std::size_t i) const;

 private:
  struct Conn {
    Bytes received;
    std::vector<Bytes> packets;
    bool script_done = false;
    bool ended = false;
  };

  // One connection playing its script, in its own thread.
  class Player;

  void accept_loop();
  void fail(std::string text);

  std::vector<Script> scripts_;
  gdtest::Listener listener_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Conn> conns_;
  std::vector<std::string> failures_;
  int accepted_ = 0;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
  bool finished_ = false;
  bool gate_open_ = false;
};

}  // namespace fake
