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
  framing,   // a packet of length zero arrived: the stream cannot be read on
  network,   // connecting failed (refused, unresolved, bad port, ...)
  protocol,  // the peer sent something this client cannot accept
  server,    // the server answered with an error packet
  auth,      // authentication could not be completed
};

// Where in an attempt a failure happened: the client's own to define
// (client/policy.h) and to stamp. Its zero value is unset: not stamped.
enum class Stage : std::uint8_t;

// A failure and the facts about it, recorded where they are found and never
// rewritten. What they mean (does the connection break, is the attempt made
// again, is the server gone, what is logged) is decided in client/policy.h.
struct Error {
  ErrorKind kind = ErrorKind::protocol;
  std::uint16_t server_code = 0;  // server's error number when kind == server
  std::string message;            // server text verbatim, or ours; never the password
  // Some byte of the failed write may have left; true for every other failure.
  bool wrote_any = true;
  // The cause lay with the network or the connection itself, not with what
  // either side said on it, and may pass by itself.
  bool temporary = false;
  // The exchange ended as the protocol has it: the connection is in a known state.
  bool in_good_order = false;
  Stage stage{};  // unset until the connection or the pool stamps it
};

// Bound on one payload from the server: the protocol's own maximum
// (max_allowed_packet is at most 1 GiB). More fails the operation as a
// protocol error and breaks the connection.
inline constexpr std::size_t kMaxPayload = std::size_t{1} << 30;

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

// TLS to the server, as the settings ask for it.
enum class TlsMode : std::uint8_t {
  disabled,         // plain TCP, the login as it always was
  required,         // TLS; the server's certificate is not checked
  verify_ca,        // TLS; its chain checked against ca_pem or the system's store
  verify_identity,  // verify_ca, and the host against the certificate's names
};

struct Tls {
  TlsMode mode = TlsMode::disabled;
  std::string ca_pem;    // empty: the system's store
  std::string cert_pem;  // the client's certificate (chain); empty: none
  std::string key_pem;   // its private key
};

// What of the TLS settings cannot be used, and why.
struct TlsFault {
  enum class Part : std::uint8_t {
    ca,     // ca_pem holds no certificate, or one that does not parse
    cert,   // likewise cert_pem
    key,    // key_pem holds no unencrypted private key
    pair,   // the key does not belong to the certificate
    setup,  // OpenSSL itself (memory)
  };
  Part part = Part::setup;
  std::string text;
};

struct Settings {
  std::string host;  // "" (the local machine), host name, IPv4, or "[IPv6]"
  std::string port;  // decimal 0..65535 with optional '+', or a TCP service name
  std::string user;
  std::string password;
  std::string database;  // empty: none
  LocalTime local_time;  // empty: the C library's localtime_r
  LineSink log_sink;     // empty: one write(2) to standard error
  std::chrono::milliseconds io_stall_limit = kIoStallLimit;
  std::size_t max_payload = kMaxPayload;  // tests lower it
  Tls tls;
  // The server's RSA public key in PEM, for the methods that send the
  // password under it where the connection is not encrypted: with it, the
  // key is never asked of the server, whose answer a man in the middle could
  // replace with his own. Empty: asked for. Apart from `tls` because it is
  // the login's and only serves where TLS is off.
  std::string server_key_pem;
};

}  // namespace mysql
