// connection.cpp: the exchanges of one connection; the login's and the
// answers' rules are login.cpp and result.cpp.
#include "client/connection.h"

#include <string>
#include <utility>

#include "client/policy.h"
#include "mysql_client.h"
#include "net/socket.h"
#include "protocol/errors.h"
#include "sansio/login.h"

namespace mysql::detail {

using protocol::Buffer;
using protocol::Bytes;
using Kind = Step::Kind;

namespace {

// The session's SQL mode without ONLY_FULL_GROUP_BY, its other modes kept:
// under it the server refuses the pass's select (1055), whose id and value
// are neither grouped nor aggregated. MySQL has it by default.
#define GD_MODE_WITHOUT_FULL_GROUP_BY                                                    \
  "SESSION sql_mode = TRIM(BOTH ',' FROM REPLACE(CONCAT(',', @@SESSION.sql_mode, ','), " \
  "',ONLY_FULL_GROUP_BY,', ','))"
constexpr std::string_view kSetNames = "SET NAMES utf8";
constexpr std::string_view kSetNamesAndMode = "SET NAMES utf8, " GD_MODE_WITHOUT_FULL_GROUP_BY;
constexpr std::string_view kSetMode = "SET " GD_MODE_WITHOUT_FULL_GROUP_BY;
#undef GD_MODE_WITHOUT_FULL_GROUP_BY

// "Expression #1 of SELECT list is not in GROUP BY clause ..."
constexpr std::uint16_t kErWrongFieldWithGroup = 1055;

}  // namespace

Connection::Connection(Socket socket, Log log, std::size_t max_payload)
    : socket_(std::move(socket)), log_(std::move(log)), in_(max_payload) {
  out_.reserve(protocol::kHeaderSize + protocol::kCommandRoom);
}

Error Connection::fail(Error e) {
  e.stage = stage_;
  if (e.kind == ErrorKind::server && e.server_code == kErWrongFieldWithGroup) [[unlikely]]
    mend_mode_ = true;
  if (breaks_connection(e)) broken_ = true;
  if (logged(e)) log_.line(place(), log_text(e));
  return e;
}

Place Connection::place() const {
  switch (stage_) {
    case Stage::dial:
      return Place::dial;
    case Stage::greeting:
      return Place::greeting;
    case Stage::login:
    case Stage::tls:
      return Place::login;
    case Stage::set_names:
      return Place::set_names;
    case Stage::idle:
    case Stage::send:
    case Stage::answer:
    case Stage::unset:
      break;
  }
  return mode_ == ResultReader::Mode::rows ? Place::query : Place::exec;
}

std::expected<std::unique_ptr<Connection>, Error> Connection::open(const Settings& settings,
                                                                   const Log& log, const Peer* last,
                                                                   const TlsContext* tls) {
  auto sock = Socket::dial(settings.host, settings.port, settings.io_stall_limit, last);
  if (!sock) {
    Error e = std::move(sock.error());
    e.stage = Stage::dial;
    if (logged(e)) log.line(Place::dial, log_text(e));
    return std::unexpected(std::move(e));
  }
  // Running out of memory from here on drops the half-made connection with
  // the rest, on the way to the pool's boundary.
  auto conn = std::make_unique<Connection>(std::move(*sock), log, settings.max_payload);
  if (auto r = conn->login(settings, tls); !r) return std::unexpected(std::move(r.error()));
  if (auto r = conn->set_names(conn->mariadb_); !r) {
    conn->quit();
    return std::unexpected(std::move(r.error()));
  }
  return conn;
}

std::expected<Bytes, Error> Connection::read_packet() {
  // A whole packet already received, the common case while rows stream in,
  // is taken inline; reads, long packets and faults go the general way.
  if (const auto p = in_.next_whole(seq_)) [[likely]]
    return *p;
  return read_more();
}

std::expected<Bytes, Error> Connection::read_more() {
  while (true) {
    // Nothing buffered, as after every statement sent: the read comes first,
    // without a look into the empty buffer.
    if (in_.buffered() != 0) {
      auto p = in_.next(seq_);
      if (!p) return std::unexpected(fail(std::move(p.error())));
      if (p->has_value()) return p->value_or(Bytes{});
    }
    auto n = socket_.read_some(in_.space());
    if (!n) return std::unexpected(fail(std::move(n.error())));
    in_.commit(*n);
  }
}

template <class Machine>
std::expected<Kind, Error> Connection::drive(Machine& machine) {
  while (true) {
    auto p = read_packet();
    if (!p) return std::unexpected(std::move(p.error()));
    const Step step = machine.on_packet(*p);
    if constexpr (requires { machine.notes(); }) {
      for (const std::string& note : machine.notes()) log_.line(place(), note);
    }
    if (step.kind == Kind::failed) return std::unexpected(fail(machine.take_error()));
    // The first packet of a connection is its greeting.
    if (stage_ == Stage::greeting) stage_ = Stage::login;
    switch (step.kind) {
      case Kind::read:
        continue;
      case Kind::write:
        if (auto w = write_frames(step.packet); !w) return std::unexpected(std::move(w.error()));
        continue;
      case Kind::start_tls:
        if constexpr (requires { machine.on_tls(); }) {
          if (auto t = start_tls(step.packet); !t) return std::unexpected(std::move(t.error()));
          const Step next = machine.on_tls();
          if (next.kind == Kind::failed) return std::unexpected(fail(machine.take_error()));
          if (auto w = write_frames(next.packet); !w) return std::unexpected(std::move(w.error()));
          continue;
        }
        return std::unexpected(fail(protocol::protocol_error("TLS asked for out of place")));
      default:
        return step.kind;
    }
  }
}

std::expected<void, Error> Connection::login(const Settings& settings, const TlsContext* tls) {
  tls_to_start_ = tls;
  tls_host_ = settings.host;
  Login login(settings);
  auto end = drive(login);
  tls_to_start_ = nullptr;
  if (!end) return std::unexpected(std::move(end.error()));
  auth_method_ = login.method_name();
  server_version_ = login.server_version();
  mariadb_ = login.mariadb();
  return {};
}

std::expected<void, Error> Connection::start_tls(Bytes packet) {
  if (tls_to_start_ == nullptr)
    return std::unexpected(fail(protocol::protocol_error("login: no TLS set up")));
  // What came in plain text after the greeting would pass for the server's
  // under TLS: none may have. Refused as a failed TLS start, with its
  // line, before the SSL request goes out.
  if (in_.buffered() != 0) {
    stage_ = Stage::tls;
    return std::unexpected(fail(protocol::protocol_error(
        "unencrypted data after the greeting, before the TLS handshake; nothing sent")));
  }
  if (auto w = write_frames(packet); !w) return std::unexpected(std::move(w.error()));
  stage_ = Stage::tls;
  auto started = socket_.start_tls(*tls_to_start_, tls_host_);
  if (!started) return std::unexpected(fail(std::move(started.error())));
  stage_ = Stage::login;
  return {};
}

// A refused "SET NAMES utf8" leaves the connection usable, but the caller
// closes it: a connection without it is never handed out. A MariaDB has
// the mode only where its operator set it: its first select that the mode
// refuses mends the session (send_query), so that a MariaDB as it comes
// gets "SET NAMES utf8" alone.
std::expected<void, Error> Connection::set_names(bool mariadb) {
  stage_ = Stage::set_names;
  if (!write_command(frame_query(mariadb ? kSetNames : kSetNamesAndMode),
                     ResultReader::Mode::no_rows))
    return std::unexpected(take_error());
  auto end = drive(result_);
  if (!end) return std::unexpected(std::move(end.error()));
  return {};
}

std::expected<void, Error> Connection::write_frames(Bytes payload) {
  out_.clear();
  protocol::append_packets(out_, seq_, payload);
  auto r = socket_.write_all(out_);
  if (!r) return std::unexpected(fail(std::move(r.error())));
  return {};
}

bool Connection::failed(Error e) {
  error_ = fail(std::move(e));
  return false;
}

Bytes Connection::frame_query(std::string_view sql) {
  seq_ = 0;
  const std::size_t n = protocol::put_query(out_, seq_, sql);
  return Bytes(out_.data(), n);
}

bool Connection::send_query(std::string_view sql, ResultReader::Mode mode) {
  if (mend_mode_) [[unlikely]] {
    if (!mend_mode()) return false;
  }
  return send_command(frame_query(sql), mode);
}

bool Connection::send_batch(Bytes packets, bool mend) {
  if (mend && mend_mode_) [[unlikely]] {
    if (!mend_mode()) return false;
  }
  return send_command(packets, ResultReader::Mode::drop);
}

bool Connection::mend_mode() {
  mend_mode_ = false;
  return send_command(frame_query(kSetMode), ResultReader::Mode::no_rows) && answer_on();
}

bool Connection::send_command(Bytes packets, ResultReader::Mode mode) {
  in_flight_ = true;
  stage_ = Stage::send;
  const bool sent = write_command(packets, mode);
  if (sent) [[likely]]
    stage_ = Stage::answer;
  in_flight_ = false;
  return sent;
}

bool Connection::write_command(Bytes packets, ResultReader::Mode mode) {
  mode_ = mode;
  result_.start(mode);
  auto r = socket_.write_all(packets);
  if (!r) [[unlikely]]
    return failed(std::move(r.error()));
  return true;
}

bool Connection::finish_statement() {
  in_flight_ = true;
  // Nothing is buffered after a whole answer, but for what a server sent
  // unasked or the answers to statements sent after this one: the read
  // goes straight to the socket, and a whole plain OK is taken with no step,
  // error or call of the general way.
  if (in_.buffered() == 0) [[likely]] {
    auto n = socket_.read_some(in_.space());
    if (!n) [[unlikely]] {
      in_flight_ = false;
      return failed(std::move(n.error()));
    }
    in_.commit(*n);
  }
  if (const auto p = in_.peek_whole(seq_); p && result_.take_plain_ok(*p)) [[likely]] {
    in_.take_whole(*p, seq_);
    in_flight_ = false;
    return true;
  }
  return answer_on();
}

bool Connection::exec(Bytes packet) {
  seq_ = 1;  // past the packet's own 0
  return send_command(packet, ResultReader::Mode::drop) && finish_statement();
}

bool Connection::answer_on() {
  auto end = drive(result_);
  in_flight_ = false;
  if (end) return true;
  error_ = std::move(end.error());
  return false;
}

std::expected<Kind, Error> Connection::advance() {
  in_flight_ = true;
  auto step = drive(result_);
  in_flight_ = false;
  return step;
}

void Connection::quit() noexcept {
  if (broken()) return;
  // The connection is dropped next whatever happens: a failed goodbye, or
  // memory run out for its error, changes nothing.
  try {
    seq_ = 0;
    [[maybe_unused]] auto sent = write_frames(protocol::quit_command());
  } catch (...) {
    broken_ = true;  // nothing more goes out on it
  }
}

}  // namespace mysql::detail
