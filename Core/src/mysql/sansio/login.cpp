// login.cpp: the login exchange, packet by packet, without I/O.
#include "sansio/login.h"

#include <utility>

#include "protocol/errors.h"
#include "protocol/ssl_request.h"

namespace mysql::detail {
namespace {

using protocol::Buffer;
using protocol::Bytes;

std::string_view name_of(auth::Method m) {
  switch (m) {
    case auth::Method::caching_sha2:
      return "caching_sha2_password";
    case auth::Method::sha256:
      return "sha256_password";
    default:
      return auth::kNative;
  }
}

// The password itself, NUL-terminated, as the methods send it where the
// connection is encrypted.
Buffer clear_password(std::string_view password) {
  Buffer out(password.begin(), password.end());
  out.push_back(0);
  return out;
}

using auth::wipe;

// Scrambles and the password under RSA are as good as the password to
// whoever reads memory later.
struct Wiped {
  Buffer data;
  ~Wiped() { wipe(data); }
};

// The password under the server's RSA key, mixed with the challenge as
// both SHA-256 methods have it.
std::expected<Buffer, Error> sealed_password(std::string_view key_pem, std::string_view password,
                                             Bytes challenge) {
  const Wiped mixed{auth::xor_with_challenge(password, challenge)};
  return auth::rsa_encrypt(key_pem, mixed.data);
}

// The first answer of a method to its challenge; `tls` when the connection
// is encrypted, `key_pem` the server's key when the settings hold it.
std::expected<Buffer, Error> first_answer(auth::Method m, std::string_view password,
                                          Bytes challenge, bool tls, std::string_view key_pem) {
  switch (m) {
    case auth::Method::caching_sha2:
      return auth::caching_sha2_scramble(password, challenge);
    case auth::Method::sha256:
      if (tls) return clear_password(password);
      if (password.empty()) return Buffer{0x00};
      // Without TLS the password goes only under the server's RSA key: the
      // one of the settings, else asked for.
      if (!key_pem.empty()) return sealed_password(key_pem, password, challenge);
      return Buffer{0x01};
    default:
      return auth::native_scramble(password, challenge);
  }
}

}  // namespace

Login::Login(const Settings& settings)
    : user_(settings.user),
      password_(settings.password),
      database_(settings.database),
      server_key_(settings.server_key_pem),
      encrypted_(settings.tls.mode != TlsMode::disabled) {}

Login::~Login() { wipe(out_); }

std::string_view Login::method_name() const { return name_of(method_); }

Step Login::send(Buffer packet) {
  wipe(out_);
  out_ = std::move(packet);
  return Step{Step::Kind::write, out_};
}

Step Login::fail(Error e) {
  wipe(out_);
  error_ = std::move(e);
  return Step{Step::Kind::failed, {}};
}

Step Login::on_packet(Bytes payload) {
  notes_.clear();
  if (!greeted_) return on_greeting(payload);
  Step step = on_auth(payload);
  const bool goes_on = step.kind == Step::Kind::write || step.kind == Step::Kind::read;
  if (goes_on && ++rounds_ >= kMaxAuthRounds) {
    return fail(auth_error("login: too many authentication exchanges"));
  }
  return step;
}

bool Login::mariadb() const { return server_version_.find("MariaDB") != std::string::npos; }

Step Login::on_greeting(Bytes payload) {
  greeted_ = true;
  auto greeting = protocol::parse_greeting(payload);
  if (!greeting) return fail(std::move(greeting.error()));

  method_ = auth::method_of(greeting->plugin);
  if (!auth::supported(method_)) {
    // Kept byte for byte, without a blank after the colon: it is part of the
    // service's output.
    if (method_ == auth::Method::unknown)
      notes_.push_back("unknown auth plugin:" + greeting->plugin);
    notes_.push_back("could not use requested auth plugin '" + greeting->plugin +
                     "': this authentication plugin is not supported");
    method_ = auth::Method::native;
  }
  challenge_ = std::move(greeting->challenge);
  // Only shown and looked into; a longer one is not a real server's.
  server_version_ = greeting->server_version.substr(0, kMaxServerVersion);
  caps_ = protocol::client_capabilities(greeting->capabilities, !database_.empty());
  long_answers_ = (greeting->capabilities & protocol::kClientPluginAuthLenencData) != 0;
  if (!encrypted_) return respond();
  if ((greeting->capabilities & protocol::kClientSsl) == 0) {
    // Nothing has gone out: no user name, no scramble.
    notes_.push_back("the server offers no TLS, which the settings ask for; nothing sent");
    return fail(auth_error("the server offers no TLS"));
  }
  caps_ |= protocol::kClientSsl;
  wipe(out_);
  out_ = protocol::ssl_request(caps_);
  return Step{Step::Kind::start_tls, out_};
}

Step Login::on_tls() {
  notes_.clear();
  return respond();
}

Step Login::respond() {
  auto first = first_answer(method_, password_, challenge_, encrypted_, server_key_);
  if (!first) return fail(std::move(first.error()));
  const Wiped answer{std::move(*first)};
  // An answer past the one-byte length (a password under a 2048-bit key is
  // 256 bytes) goes with a length-encoded one, where the server takes that.
  if (answer.data.size() > 255) {
    if (!long_answers_) {
      return fail(auth_error("login: the server takes no answer of " +
                             std::to_string(answer.data.size()) + " bytes in the handshake"));
    }
    caps_ |= protocol::kClientPluginAuthLenencData;
  }
  return send(protocol::handshake_response(caps_, user_, answer.data, database_, name_of(method_)));
}

Step Login::on_auth(Bytes payload) {
  if (payload.empty()) return fail(protocol::protocol_error("login: unexpected packet"));
  if (protocol::is_ok(payload)) {
    wipe(out_);
    return Step{Step::Kind::done, {}};
  }
  if (protocol::is_err(payload)) return fail(protocol::parse_err(payload));
  if (payload[0] == 0xfe) return on_switch(payload);
  if (payload[0] != 0x01) return fail(protocol::protocol_error("login: unexpected packet"));
  return on_more_data(payload.subspan(1));
}

Step Login::on_switch(Bytes payload) {
  auto sw = protocol::parse_auth_switch(payload);
  if (!sw) return fail(std::move(sw.error()));
  const auth::Method next = auth::method_of(sw->plugin);
  if (next == auth::Method::unknown) notes_.push_back("unknown auth plugin:" + sw->plugin);
  if (!auth::supported(next)) {
    return fail(
        auth_error("the server asks for auth plugin '" + sw->plugin + "', which is refused"));
  }
  method_ = next;
  challenge_ = std::move(sw->challenge);
  awaiting_key_ = false;
  auto first = first_answer(method_, password_, challenge_, encrypted_, server_key_);
  if (!first) return fail(std::move(first.error()));
  return send(std::move(*first));
}

// 0x01 and data: caching_sha2's verdict on the scramble, or the server's
// RSA public key that was asked for.
Step Login::on_more_data(Bytes data) {
  if (method_ == auth::Method::caching_sha2 && !awaiting_key_) {
    if (data.size() == 1 && data[0] == auth::kFastAuthDone) return Step{};
    if (data.size() == 1 && data[0] == auth::kFullAuthNeeded) {
      // Full authentication: over TLS the password itself, as the method
      // prescribes; without, under the server's RSA key: the settings' one,
      // else fetched first.
      if (encrypted_) return send(clear_password(password_));
      if (!server_key_.empty()) return send_sealed(server_key_);
      awaiting_key_ = true;
      return send(Buffer{auth::kRequestPublicKey});
    }
    return fail(protocol::protocol_error("login: unexpected auth data"));
  }
  if (method_ != auth::Method::caching_sha2 && method_ != auth::Method::sha256) {
    return fail(protocol::protocol_error("login: unexpected auth data"));
  }
  // A key offered where the settings hold the server's is someone else's
  // (a man in the middle's): the password never goes under it.
  if (!server_key_.empty() && !encrypted_) {
    return fail(auth_error("login: the server sends an RSA key, but its key is set; refused"));
  }
  awaiting_key_ = false;
  return send_sealed({reinterpret_cast<const char*>(data.data()), data.size()});
}

Step Login::send_sealed(std::string_view key_pem) {
  auto sealed = sealed_password(key_pem, password_, challenge_);
  if (!sealed) return fail(std::move(sealed.error()));
  return send(std::move(*sealed));
}

}  // namespace mysql::detail
