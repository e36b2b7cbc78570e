// connection.h: one logged-in connection to the server: login, sending a
// command, reading packets and whole answers. The pool decides what to do
// with a connection; this file only does the talking.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>

#include "log.h"
#include "mysql.h"
#include "protocol.h"
#include "socket.h"

namespace mysql::detail {

// Why opening a connection failed; `retry` when nothing of any statement
// can have reached the server and the cause may pass: a temporary network
// failure, or the server closing before its greeting.
struct OpenError {
  Error error;
  bool retry = false;
};

// Why sending a command failed; `nothing_sent` when its first byte never left.
struct SendError {
  Error error;
  bool nothing_sent = false;
};

// A real server asks once per LOAD DATA statement; one that asks again after
// every empty file would keep the statement going for ever.
inline constexpr int kMaxLocalInfile = 16;

class Connection {
 public:
  // Dials, logs in and sends "SET NAMES utf8".
  static std::expected<std::unique_ptr<Connection>, OpenError> open(const Settings& settings,
                                                                    const Log& log);

  Connection(Socket socket, const Log& log, std::size_t max_payload = kMaxPayload);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // One command, starting a new sequence, written with one send().
  std::expected<void, SendError> send_command(protocol::Bytes payload);

  // The next packet of the current exchange; the view holds until the next read.
  std::expected<protocol::Bytes, Error> read_packet();

  // The first packet of a command's answer. A server error comes back as
  // the error; a LOCAL INFILE request is refused (an empty file is sent,
  // the server's answer read) and fails the command. More than
  // kMaxLocalInfile requests in a row break the connection.
  std::expected<protocol::Answer, Error> read_answer();

  // Reads `count` column definitions and the EOF after them.
  std::expected<void, Error> skip_columns(std::uint64_t count);
  // Reads and drops rows up to the closing EOF; gives its status flags.
  std::expected<std::uint16_t, Error> skip_rows();
  // Reads and drops the further results announced by `status`.
  std::expected<void, Error> drain(std::uint16_t status);

  // Says goodbye with COM_QUIT; the caller then drops the connection.
  void quit();

  bool broken() const { return broken_; }
  void mark_broken() { broken_ = true; }

 private:
  struct Source : protocol::ByteSource {
    explicit Source(Socket& s) : socket(s) {}
    std::expected<void, Error> read_exact(std::span<std::uint8_t> out) override;
    Socket& socket;
    bool socket_failed = false;  // the last failure came from the socket itself
  };

  std::expected<void, Error> login(const Settings& settings);
  std::expected<void, Error> set_names();
  // Continues the current exchange with one packet.
  std::expected<void, Error> write_packet(protocol::Bytes payload);
  std::expected<void, SendError> write_frames(protocol::Bytes payload);
  Error fail(Error e);

  Socket socket_;
  Source source_;
  const Log& log_;
  std::size_t max_payload_;
  std::uint8_t seq_ = 0;
  protocol::Buffer in_;
  protocol::Buffer out_;
  bool broken_ = false;
  bool greeted_ = false;
};

}  // namespace mysql::detail
