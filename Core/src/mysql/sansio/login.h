// login.h: the login of one connection as a state machine. It is fed the
// server's packets one by one and says what to send next; it has no socket,
// no clock and no log of its own, so every login path can be checked from
// bytes alone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mysql_types.h"
#include "protocol/auth.h"
#include "protocol/protocol.h"
#include "sansio/step.h"

namespace mysql::detail {

// A login needs a handful of exchanges; a server that keeps switching
// methods or asking for data is not going anywhere.
inline constexpr int kMaxAuthRounds = 8;
// Of the greeting's server version, what is kept.
inline constexpr std::size_t kMaxServerVersion = 64;

class Login {
 public:
  // Views into `settings`, which must outlive the login.
  explicit Login(const Settings& settings);
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;
  ~Login();  // wipes what was derived from the password

  // The payload of the server's next packet; the first is the greeting.
  // A step is write, read, done (logged in) or failed.
  Step on_packet(protocol::Bytes payload);
  // After a step of kind start_tls, once TLS stands: the handshake
  // response, to go over it.
  Step on_tls();
  // Why the login failed, after a step of kind failed.
  Error take_error() { return std::move(error_); }

  // Texts for the client's log that the last call produced, in order.
  const std::vector<std::string>& notes() const { return notes_; }
  // The plugin name of the method answered with last; after done, the one
  // the login succeeded with.
  std::string_view method_name() const;
  // After the greeting: the version it names ("9.7.4-2",
  // "5.5.5-10.11.6-MariaDB-0+deb12u1"), and whether that is a MariaDB's.
  const std::string& server_version() const { return server_version_; }
  bool mariadb() const;

 private:
  Step on_greeting(protocol::Bytes payload);
  Step on_auth(protocol::Bytes payload);
  Step on_switch(protocol::Bytes payload);
  Step on_more_data(protocol::Bytes data);
  Step send(protocol::Buffer packet);
  Step fail(Error e);
  // The password under `key_pem`, as the next packet.
  Step send_sealed(std::string_view key_pem);
  // The handshake response to the greeting's method and challenge.
  Step respond();

  std::string_view user_;
  std::string_view password_;
  std::string_view database_;
  std::string_view server_key_;  // PEM; empty: asked of the server where needed
  // The channel past the greeting is encrypted: the settings ask for TLS,
  // and a login that cannot have it ends at the greeting.
  bool encrypted_ = false;
  std::uint32_t caps_ = 0;
  bool long_answers_ = false;  // the greeting offers length-encoded auth data
  bool greeted_ = false;
  bool awaiting_key_ = false;
  int rounds_ = 0;
  auth::Method method_ = auth::Method::native;
  protocol::Buffer challenge_;
  std::string server_version_;
  protocol::Buffer out_;
  std::vector<std::string> notes_;
  Error error_;
};

}  // namespace mysql::detail
