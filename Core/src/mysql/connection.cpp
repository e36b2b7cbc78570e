// connection.cpp: the exchanges of one connection; the login itself is login.cpp.
#include "connection.h"

#include <string>
#include <utility>

#include "login.h"

namespace mysql::detail {

using protocol::Buffer;
using protocol::Bytes;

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
    // This text is part of the service's output, kept byte for byte (the odd
    // quote too): whatever watches the log may match on it.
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

// Drives the login's state machine with this connection's packets.
std::expected<void, Error> Connection::login(const Settings& settings) {
  Login login(settings);
  while (true) {
    auto p = read_packet();
    if (!p) return std::unexpected(p.error());
    greeted_ = true;
    Login::Step step = login.on_packet(*p);
    for (const std::string& note : login.notes()) log_.line(note);
    switch (step.kind) {
      case Login::Step::Kind::send:
        if (auto w = write_packet(step.packet); !w) return w;
        break;
      case Login::Step::Kind::read:
        break;
      case Login::Step::Kind::done:
        return {};
      case Login::Step::Kind::failed:
        return std::unexpected(fail(std::move(step.error)));
    }
  }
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
