// connection.cpp: login and the exchanges of one connection.
#include "connection.h"

#include <openssl/crypto.h>

#include <string>
#include <utility>

#include "auth.h"

namespace mysql::detail {
namespace {

using protocol::Buffer;
using protocol::Bytes;

// A login needs a handful of exchanges; a server that keeps switching
// methods is not going anywhere.
constexpr int kMaxAuthRounds = 8;

Error auth_error(std::string message) { return Error{ErrorKind::auth, 0, std::move(message)}; }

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

// The first answer of a method to its challenge.
std::expected<Buffer, Error> first_answer(auth::Method m, std::string_view password,
                                          Bytes challenge) {
  switch (m) {
    case auth::Method::caching_sha2:
      return auth::caching_sha2_scramble(password, challenge);
    case auth::Method::sha256:
      // Without TLS the password goes only under the server's RSA key: ask for it.
      return Buffer{static_cast<std::uint8_t>(password.empty() ? 0x00 : 0x01)};
    default:
      return auth::native_scramble(password, challenge);
  }
}

struct Wiped {
  Buffer data;
  ~Wiped() {
    if (!data.empty()) OPENSSL_cleanse(data.data(), data.size());
  }
};

}  // namespace

std::expected<void, Error> Connection::Source::read_exact(std::span<std::uint8_t> out) {
  auto r = socket.read_exact(out);
  if (!r) {
    socket_failed = true;
    return std::unexpected(r.error().error);
  }
  return {};
}

Connection::Connection(Socket socket, const Log& log, std::size_t max_payload)
    : socket_(std::move(socket)), source_(socket_), log_(log), max_payload_(max_payload) {}

Error Connection::fail(Error e) {
  if (e.kind == ErrorKind::io || e.kind == ErrorKind::protocol) broken_ = true;
  return e;
}

std::expected<std::unique_ptr<Connection>, OpenError> Connection::open(const Settings& settings,
                                                                       const Log& log) {
  std::string address = settings.host + ":" + settings.port;
  auto sock = Socket::dial(address, settings.io_stall_limit);
  if (!sock) {
    if (sock.error().temporary) log.line("net.Error from Dial()': " + sock.error().error.message);
    return std::unexpected(OpenError{sock.error().error, sock.error().temporary});
  }
  auto conn = std::make_unique<Connection>(std::move(*sock), log, settings.max_payload);
  if (auto r = conn->login(settings); !r) {
    // Only a greeting that never came may be tried again.
    bool before_greeting = !conn->greeted_ && conn->source_.socket_failed;
    return std::unexpected(OpenError{r.error(), before_greeting});
  }
  if (auto r = conn->set_names(); !r) {
    if (!conn->broken()) conn->quit();
    return std::unexpected(OpenError{r.error(), false});
  }
  return conn;
}

std::expected<void, Error> Connection::login(const Settings& settings) {
  auto greeting_packet = read_packet();
  if (!greeting_packet) return std::unexpected(greeting_packet.error());
  greeted_ = true;
  auto greeting = protocol::parse_greeting(*greeting_packet);
  if (!greeting) return std::unexpected(fail(greeting.error()));

  auth::Method method = auth::method_of(greeting->plugin);
  if (!auth::supported(method)) {
    if (method == auth::Method::unknown) log_.line("unknown auth plugin:" + greeting->plugin);
    log_.line("could not use requested auth plugin '" + greeting->plugin +
              "': this authentication plugin is not supported");
    method = auth::Method::native;
  }
  Buffer challenge = std::move(greeting->challenge);
  const std::string& password = settings.password;

  {
    auto first = first_answer(method, password, challenge);
    if (!first) return std::unexpected(first.error());
    Wiped answer{std::move(*first)};
    std::uint32_t caps =
        protocol::client_capabilities(greeting->capabilities, !settings.database.empty());
    Wiped response{protocol::handshake_response(caps, settings.user, answer.data, settings.database,
                                                name_of(method))};
    if (auto w = write_packet(response.data); !w) return w;
  }

  bool awaiting_key = false;
  for (int round = 0; round < kMaxAuthRounds; ++round) {
    auto p = read_packet();
    if (!p) return std::unexpected(p.error());
    Bytes packet = *p;
    if (protocol::is_ok(packet)) return {};
    if (protocol::is_err(packet)) return std::unexpected(fail(protocol::parse_err(packet)));
    if (packet[0] == 0xfe) {
      auto sw = protocol::parse_auth_switch(packet);
      if (!sw) return std::unexpected(fail(sw.error()));
      auth::Method next = auth::method_of(sw->plugin);
      if (next == auth::Method::unknown) log_.line("unknown auth plugin:" + sw->plugin);
      if (!auth::supported(next)) {
        return std::unexpected(
            auth_error("the server asks for auth plugin '" + sw->plugin + "', which is refused"));
      }
      method = next;
      challenge = std::move(sw->challenge);
      awaiting_key = false;
      auto first = first_answer(method, password, challenge);
      if (!first) return std::unexpected(first.error());
      Wiped answer{std::move(*first)};
      if (auto w = write_packet(answer.data); !w) return w;
      continue;
    }
    if (packet[0] != 0x01) {
      return std::unexpected(fail(protocol::protocol_error("login: unexpected packet")));
    }
    Bytes data = packet.subspan(1);
    bool send_password = false;
    if (method == auth::Method::caching_sha2 && !awaiting_key) {
      if (data.size() == 1 && data[0] == 0x03) continue;  // fast auth done; OK follows
      if (data.size() == 1 && data[0] == 0x04) {
        // Full authentication: no TLS, so fetch the server's RSA key.
        const std::uint8_t request[] = {0x02};
        if (auto w = write_packet(request); !w) return w;
        awaiting_key = true;
        continue;
      }
      return std::unexpected(fail(protocol::protocol_error("login: unexpected auth data")));
    }
    if (method == auth::Method::caching_sha2 || method == auth::Method::sha256) {
      send_password = true;
    }
    if (!send_password) {
      return std::unexpected(fail(protocol::protocol_error("login: unexpected auth data")));
    }
    std::string_view pem(reinterpret_cast<const char*>(data.data()), data.size());
    Wiped mixed{auth::xor_with_challenge(password, challenge)};
    auto sealed = auth::rsa_encrypt(pem, mixed.data);
    if (!sealed) return std::unexpected(sealed.error());
    awaiting_key = false;
    if (auto w = write_packet(*sealed); !w) return w;
  }
  return std::unexpected(auth_error("login: too many authentication exchanges"));
}

std::expected<void, Error> Connection::set_names() {
  Buffer cmd = protocol::query_command("SET NAMES utf8");
  if (auto s = send_command(cmd); !s) return std::unexpected(s.error().error);
  auto a = read_answer();
  if (!a) return std::unexpected(a.error());
  if (a->kind != protocol::AnswerKind::ok) {
    return std::unexpected(fail(protocol::protocol_error("SET NAMES: unexpected result set")));
  }
  return drain(a->ok.status);
}

std::expected<void, SendError> Connection::write_frames(Bytes payload) {
  out_.clear();
  protocol::append_packets(out_, seq_, payload);
  auto r = socket_.write_all(out_);
  if (!r) {
    broken_ = true;
    // A write that failed before its first byte is no news to anyone.
    if (!r.error().nothing_sent) log_.line(r.error().error.message);
    return std::unexpected(SendError{r.error().error, r.error().nothing_sent});
  }
  return {};
}

std::expected<void, SendError> Connection::send_command(Bytes payload) {
  seq_ = 0;
  return write_frames(payload);
}

std::expected<void, Error> Connection::write_packet(Bytes payload) {
  auto r = write_frames(payload);
  if (!r) return std::unexpected(r.error().error);
  return {};
}

std::expected<Bytes, Error> Connection::read_packet() {
  auto r = protocol::read_packet(source_, seq_, in_, max_payload_);
  if (!r) {
    if (r.error().kind == ErrorKind::io) log_.line(r.error().message);
    return std::unexpected(fail(r.error()));
  }
  return Bytes(in_);
}

std::expected<protocol::Answer, Error> Connection::read_answer() {
  bool refused = false;
  for (int requests = 0;; ++requests) {
    auto p = read_packet();
    if (!p) return std::unexpected(p.error());
    auto a = protocol::parse_answer(*p);
    if (!a) return std::unexpected(fail(a.error()));
    if (a->kind == protocol::AnswerKind::err) return std::unexpected(fail(protocol::parse_err(*p)));
    if (a->kind == protocol::AnswerKind::local_infile) {
      if (requests == kMaxLocalInfile) {
        return std::unexpected(fail(protocol::protocol_error("LOCAL INFILE: too many requests")));
      }
      // The client never reads a local file: answer with an empty one.
      if (auto w = write_packet({}); !w) return std::unexpected(w.error());
      refused = true;
      continue;
    }
    if (!refused) return a;
    if (a->kind != protocol::AnswerKind::ok) {
      return std::unexpected(fail(protocol::protocol_error("LOCAL INFILE: unexpected result set")));
    }
    if (auto d = drain(a->ok.status); !d) return std::unexpected(d.error());
    return std::unexpected(Error{ErrorKind::protocol, 0, "LOCAL INFILE request refused"});
  }
}

std::expected<void, Error> Connection::skip_columns(std::uint64_t count) {
  for (std::uint64_t i = 0; i < count; ++i) {
    auto p = read_packet();
    if (!p) return std::unexpected(p.error());
    if (auto c = protocol::parse_column(*p); !c) return std::unexpected(fail(c.error()));
  }
  auto p = read_packet();
  if (!p) return std::unexpected(p.error());
  if (auto e = protocol::parse_eof(*p); !e) return std::unexpected(fail(e.error()));
  return {};
}

std::expected<std::uint16_t, Error> Connection::skip_rows() {
  while (true) {
    auto p = read_packet();
    if (!p) return std::unexpected(p.error());
    if (protocol::is_eof(*p)) {
      auto e = protocol::parse_eof(*p);
      if (!e) return std::unexpected(fail(e.error()));
      return e->status;
    }
    if (protocol::is_err(*p)) return std::unexpected(fail(protocol::parse_err(*p)));
  }
}

std::expected<void, Error> Connection::drain(std::uint16_t status) {
  while ((status & protocol::kServerMoreResultsExists) != 0) {
    auto a = read_answer();
    if (!a) return std::unexpected(a.error());
    if (a->kind == protocol::AnswerKind::ok) {
      status = a->ok.status;
      continue;
    }
    if (auto c = skip_columns(a->columns); !c) return c;
    auto s = skip_rows();
    if (!s) return std::unexpected(s.error());
    status = *s;
  }
  return {};
}

void Connection::quit() {
  // The connection is dropped next whatever happens; a failed goodbye changes nothing.
  Buffer cmd = protocol::quit_command();
  if (!send_command(cmd)) broken_ = true;
}

}  // namespace mysql::detail
