// connection.cpp: the exchanges of one connection; the login's and the
// answers' rules are login.cpp and result.cpp.
#include "connection.h"

#include <string>
#include <utility>

#include "errors.h"
#include "login.h"

namespace mysql::detail {

using protocol::Buffer;
using protocol::Bytes;
using Kind = ResultReader::Step::Kind;

// The socket and the log become this connection's own; `max_payload` goes to the packet reader
// `in_`.
Connection::Connection(Socket socket, Log log, std::size_t max_payload)
    : socket_(std::move(socket)), log_(std::move(log)), in_(max_payload) {
  // Room for a header and a command of kCommandRoom bytes is taken up front, so that framing one
  // that fits need not grow the buffer.
  out_.reserve(protocol::kHeaderSize + protocol::kCommandRoom);
}

// Failures found after dialling pass through here, so that `broken_` follows the error's own
// verdict. It is only ever set here, never cleared: a later harmless error cannot make a broken
// connection look usable.
Error Connection::fail(Error e) {
  if (e.breaks_connection) broken_ = true;
  return e;
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const Settings& settings,
                                                                   const Log& log,
                                                                   const Peer* last) {
  std::string address = settings.host + ":" + settings.port;
  auto sock = Socket::dial(address, settings.io_stall_limit, last);
  if (!sock) {
    // This text is part of the service's output, kept byte for byte (the odd
    // quote too): whatever watches the log may match on it.
    if (sock.error().nothing_sent) log.line("net.Error from Dial()': " + sock.error().message);
    return std::unexpected(std::move(sock.error()));
  }
  auto conn = std::make_unique<Connection>(std::move(*sock), log, settings.max_payload);
  // A failed login drops the connection without a goodbye, as `conn` goes out of scope.
  if (auto r = conn->login(settings); !r) return std::unexpected(std::move(r.error()));
  if (auto r = conn->set_names(); !r) {
    // The server may have refused the statement in good order, and then the working connection
    // gets its COM_QUIT; on a broken one this does nothing.
    conn->quit();
    return std::unexpected(std::move(r.error()));
  }
  return conn;
}

// Drives the login's state machine with this connection's packets.
std::expected<void, Error> Connection::login(const Settings& settings) {
  Login login(settings);
  while (true) {
    auto p = read_packet();
    if (!p) {
      // Only a greeting that never came may be tried again.
      p.error().nothing_sent = !login.greeted() && socket_failed_;
      return std::unexpected(std::move(p.error()));
    }
    Login::Step step = login.on_packet(*p);
    // Logged before the step is acted on, so that the notes of a failing packet are written too.
    for (const std::string& note : login.notes()) log_.line(note);
    switch (step.kind) {
      case Login::Step::Kind::send:
        if (auto w = write_frames(step.packet); !w) {
          // The server has greeted by now, so even a write that failed before its first byte must
          // not count as a failure to try again.
          w.error().nothing_sent = false;
          return w;
        }
        break;
      case Login::Step::Kind::read:
        break;
      case Login::Step::Kind::done:
        auth_method_ = login.method_name();
        return {};
      case Login::Step::Kind::failed:
        return std::unexpected(fail(std::move(step.error)));
    }
  }
}

std::expected<void, Error> Connection::set_names() {
  if (auto s = send_query("SET NAMES utf8", ResultReader::Mode::no_rows); !s) {
    s.error().nothing_sent = false;
    return s;
  }
  ResultReader::Step step = advance();
  if (step.kind == Kind::done) return {};
  return std::unexpected(std::move(step.error));
}

// Frames with `seq_` as it stands, which continues the current exchange; a new command has to
// reset it first, as quit does.
std::expected<void, Error> Connection::write_frames(Bytes payload) {
  out_.clear();
  protocol::append_packets(out_, seq_, payload);
  return write_out();
}

std::expected<void, Error> Connection::write_out() {
  auto r = socket_.write_all(out_);
  if (!r) {
    // A write that failed before its first byte is no news to anyone.
    if (!r.error().nothing_sent) log_.line(r.error().message);
    return std::unexpected(fail(std::move(r.error())));
  }
  return {};
}

std::expected<void, Error> Connection::send_query(std::string_view sql, ResultReader::Mode mode) {
  // Each command starts its numbering at 0: a query that fits one packet goes out as 0, and its
  // answer starts at 1.
  seq_ = 0;
  result_.start(mode);
  out_.clear();
  protocol::append_query(out_, seq_, sql);
  return write_out();
}

std::expected<Bytes, Error> Connection::read_packet() {
  while (true) {
    // Buffered bytes are used up before the socket is read. If a packet of 14 bytes arrives as 6
    // and then 8, this gives no value after the first read and the packet after the second.
    auto p = in_.next(seq_);
    if (!p) {
      // Tells login that the bytes received were at fault, not the socket.
      socket_failed_ = false;
      if (p.error().kind == ErrorKind::io) log_.line(p.error().message);
      return std::unexpected(fail(std::move(p.error())));
    }
    if (p->has_value()) return p->value_or(Bytes{});
    auto n = socket_.read_some(in_.space());
    if (!n) {
      socket_failed_ = true;
      log_.line(n.error().message);
      return std::unexpected(fail(std::move(n.error())));
    }
    in_.commit(*n);
  }
}

ResultReader::Step Connection::advance() {
  while (true) {
    auto p = read_packet();
    // read_packet has already passed this error through fail, unlike the reader's own failure
    // below.
    if (!p) return ResultReader::Step{Kind::failed, {}, std::move(p.error())};
    ResultReader::Step step = result_.on_packet(*p);
    switch (step.kind) {
      case Kind::read:
        continue;
      case Kind::send:
        if (auto w = write_frames(step.packet); !w) {
          return ResultReader::Step{Kind::failed, {}, std::move(w.error())};
        }
        continue;
      case Kind::failed:
        step.error = fail(std::move(step.error));
        return step;
      default:
        return step;
    }
  }
}

void Connection::quit() {
  if (broken_) return;
  // The connection is dropped next whatever happens; a failed goodbye changes nothing.
  Buffer cmd = protocol::quit_command();
  seq_ = 0;
  [[maybe_unused]] auto sent = write_frames(cmd);
}

}  // namespace mysql::detail
