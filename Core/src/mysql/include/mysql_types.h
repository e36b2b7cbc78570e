// mysql_types.h: the client's plain value types at the bottom of its layers,
// shared by its public header and its internals: the settings, the error
// with the facts about it, row values, the local clock of its log.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace mysql {

enum class ErrorKind {
  io,        // a read or write on the connection failed
  network,   // connecting failed (refused, unresolved, bad port, ...)
  protocol,  // the peer sent something this client cannot accept
  server,    // the server answered with an error packet
  auth,      // authentication could not be completed
};

// Where in an attempt a failure happened.
enum class Stage : std::uint8_t {
  idle,       // the idle connection taken had been found broken before
  dial,       // resolving the address or connecting
  greeting,   // waiting for the server's greeting
  login,      // the rest of the login
  set_names,  // "SET NAMES utf8" on the new connection
  send,       // writing the statement
  answer,     // reading its answer or its rows
};

// A failure and the facts about it, recorded where they are found and never
// rewritten; whether to try again and what to log are read from them.
struct Error {
  ErrorKind kind = ErrorKind::protocol;
  std::uint16_t server_code = 0;  // server's error number when kind == server
  std::string message;            // server text verbatim, or ours; never the password
  // The connection is in no known state: the pool drops it when next taken.
  bool breaks_connection = false;
  Stage stage = Stage::answer;
  // Some byte of the failed write may have left; true for every other failure.
  bool wrote_any = true;
  // The cause lay with the network or the connection itself, not with what
  // either side said on it, and may pass by itself.
  bool temporary = false;
};

// A Galera node cut off from its cluster answers every statement with this
// (SQLSTATE 08S01) while it still accepts logins: its connection is given
// up, and its address is tried last when the next connection is opened.
inline constexpr std::uint16_t kNodeNotReady = 1047;

// The server cannot be reached for now: the connection broke, a read or
// write failed or stalled, or no connection could be opened. More
// statements would only fail the same way, each after its own wait. An
// error the server reported in good order is not this.
inline bool server_gone(const Error& e) {
  return e.kind == ErrorKind::io || e.kind == ErrorKind::network;
}

// Bound on one payload from the server: the protocol's own maximum
// (max_allowed_packet is at most 1 GiB). More fails the operation as a
// protocol error and breaks the connection.
inline constexpr std::size_t kMaxPayload = std::size_t{1} << 30;

// The host connected to: the local machine over IPv4 when none is named.
inline std::string_view host_or_local(std::string_view host) {
  return host.empty() ? std::string_view("127.0.0.1") : host;
}

// Local calendar time for the "[mysql] " lines on standard error.
using LocalTime = std::function<std::tm()>;
// Where a whole "[mysql] " line, line feed included, goes.
using LineSink = std::function<void(std::string_view line)>;

// One value of a text result row: the server's text, or nullopt for NULL.
// Views point into the row buffer and stay valid until the next call to
// next() or close().
using Value = std::optional<std::string_view>;

// Bound on waiting for a single read or write to move a byte; a stalled
// server fails the operation like a failed read once it passes.
inline constexpr std::chrono::seconds kIoStallLimit{600};

struct Settings {
  std::string host;  // "" (host_or_local), host name, IPv4, or "[IPv6]"
  std::string port;  // decimal 0..65535 with optional '+', or a TCP service name
  std::string user;
  std::string password;
  std::string database;  // empty: none
  LocalTime local_time;  // empty: the C library's localtime_r
  LineSink log_sink;     // empty: one write(2) to standard error
  std::chrono::milliseconds io_stall_limit = kIoStallLimit;
  std::size_t max_payload = kMaxPayload;  // tests lower it
};

}  // namespace mysql
