// pool.cpp: Pool, Rows and the attempts behind each statement.
#include "pool.h"

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "protocol.h"

namespace mysql {
namespace {

// Nothing may leave the client as an exception: the service would end. What
// the library can throw is running out of memory (the payload cap keeps a
// server from asking for more than 1 GiB), so that is what the text says.
Error exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return Error{ErrorKind::protocol, 0, "out of memory"};
  } catch (const std::exception& e) {
    return Error{ErrorKind::protocol, 0, e.what()};
  } catch (...) {
    return Error{ErrorKind::protocol, 0, "unknown exception"};
  }
}

}  // namespace

struct Rows::State {
  detail::PoolImpl* pool = nullptr;
  std::unique_ptr<detail::Connection> conn;  // null once the result has ended
  std::size_t columns = 0;
  std::vector<Value> values;  // views into the connection's read buffer
  std::optional<Error> error;

  // Ends the result and hands the connection back.
  void finish(std::optional<Error> e) {
    values.clear();
    error = std::move(e);
    if (conn) pool->put_back(std::move(conn));
  }
};

namespace detail {

Next first_source(int attempt) {
  return attempt >= kMaxAttempts ? Next::new_connection : Next::reuse;
}

Next after_failure(Cause cause, int attempt) {
  if (cause == Cause::other || attempt >= kMaxAttempts) return Next::fail;
  return first_source(attempt + 1);
}

PoolImpl::PoolImpl(Settings settings) : settings_(std::move(settings)), log_(settings_.local_time) {
  idle_.reserve(kMaxIdle);
}

PoolImpl::~PoolImpl() {
  for (auto& c : idle_) {
    if (!c->broken()) c->quit();
  }
}

// A broken connection still joins the idle list: it is closed only when it
// is next taken, which is what makes that attempt safe to repeat (nothing of
// the statement can have reached the server on it).
void PoolImpl::put_back(std::unique_ptr<Connection> conn) {
  if (!conn) return;
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
    return;
  }
  if (!conn->broken()) conn->quit();
}

std::expected<std::unique_ptr<Connection>, Error> PoolImpl::send(std::string_view sql) {
  command_.clear();
  protocol::put_u8(command_, protocol::kComQuery);
  protocol::put_text(command_, sql);
  Error last{ErrorKind::io, 0, "no attempt made"};
  Next how = first_source(1);
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::unique_ptr<Connection> conn;
    Cause cause = Cause::other;
    if (how == Next::reuse && !idle_.empty()) {
      conn = std::move(idle_.front());
      idle_.erase(idle_.begin());
      if (conn->broken()) {
        conn.reset();
        last = Error{ErrorKind::io, 0, "connection was broken"};
        cause = Cause::taken_broken;
      }
    } else {
      auto opened = Connection::open(settings_, log_);
      if (opened) {
        conn = std::move(*opened);
      } else {
        last = opened.error().error;
        if (opened.error().retry) {
          cause = last.kind == ErrorKind::network ? Cause::connect_temporary
                                                  : Cause::closed_before_greeting;
        }
      }
    }
    if (conn) {
      auto sent = conn->send_command(command_);
      if (sent) return conn;
      last = sent.error().error;
      if (!sent.error().nothing_sent) {
        put_back(std::move(conn));
        return std::unexpected(last);
      }
      conn.reset();
      cause = Cause::unsent;
    }
    how = after_failure(cause, attempt);
    if (how == Next::fail) break;
  }
  return std::unexpected(last);
}

std::expected<std::uint64_t, Error> PoolImpl::exec(std::string_view sql) {
  auto conn = send(sql);
  if (!conn) return std::unexpected(conn.error());
  Connection& c = **conn;
  auto done = [&](std::expected<std::uint64_t, Error> r) {
    put_back(std::move(*conn));
    return r;
  };
  auto answer = c.read_answer();
  if (!answer) return done(std::unexpected(answer.error()));
  std::uint64_t affected = 0;
  std::uint16_t status = 0;
  if (answer->kind == protocol::AnswerKind::ok) {
    affected = answer->ok.affected_rows;
    status = answer->ok.status;
  } else {
    // A statement that returns rows anyway: read and drop them.
    if (auto cols = c.skip_columns(answer->columns); !cols) {
      return done(std::unexpected(cols.error()));
    }
    auto end = c.skip_rows();
    if (!end) return done(std::unexpected(end.error()));
    status = *end;
  }
  if (auto d = c.drain(status); !d) return done(std::unexpected(d.error()));
  return done(affected);
}

std::expected<Rows, Error> PoolImpl::query(std::string_view sql) {
  auto conn = send(sql);
  if (!conn) return std::unexpected(conn.error());
  Connection& c = **conn;
  auto answer = c.read_answer();
  if (!answer) {
    put_back(std::move(*conn));
    return std::unexpected(answer.error());
  }
  auto state = std::make_unique<Rows::State>();
  state->pool = this;
  if (answer->kind == protocol::AnswerKind::ok) {
    // No result set: an empty result that has already ended.
    auto d = c.drain(answer->ok.status);
    put_back(std::move(*conn));
    if (!d) return std::unexpected(d.error());
    return Rows(std::move(state));
  }
  if (auto cols = c.skip_columns(answer->columns); !cols) {
    put_back(std::move(*conn));
    return std::unexpected(cols.error());
  }
  state->columns = static_cast<std::size_t>(answer->columns);
  state->values.reserve(state->columns);
  state->conn = std::move(*conn);
  return Rows(std::move(state));
}

}  // namespace detail

Rows::Rows(std::unique_ptr<State> state) : state_(std::move(state)) {}
Rows::Rows(Rows&&) noexcept = default;

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

Rows::~Rows() { close(); }

bool Rows::next() {
  try {
    return next_row();
  } catch (...) {
    // A half-read packet leaves the connection in no known state.
    if (state_ && state_->conn) state_->conn->mark_broken();
    if (state_) state_->finish(exception_error());
    return false;
  }
}

bool Rows::next_row() {
  if (!state_ || !state_->conn) return false;
  State& s = *state_;
  detail::Connection& c = *s.conn;
  auto packet = c.read_packet();
  if (!packet) {
    s.finish(packet.error());
    return false;
  }
  protocol::Bytes p = *packet;
  if (protocol::is_eof(p)) {
    auto eof = protocol::parse_eof(p);
    if (!eof) {
      c.mark_broken();
      s.finish(eof.error());
      return false;
    }
    auto d = c.drain(eof->status);
    s.finish(d ? std::nullopt : std::optional<Error>(d.error()));
    return false;
  }
  if (protocol::is_err(p)) {
    Error e = protocol::parse_err(p);
    if (e.kind != ErrorKind::server) c.mark_broken();
    s.finish(std::move(e));
    return false;
  }
  if (auto r = protocol::parse_row(p, s.columns, s.values); !r) {
    c.mark_broken();
    s.finish(r.error());
    return false;
  }
  return true;
}

std::span<const Value> Rows::row() const {
  if (!state_) return {};
  return state_->values;
}

void Rows::close() {
  if (!state_) return;
  while (next()) {
  }
}

const std::optional<Error>& Rows::error() const {
  static const std::optional<Error> none;
  return state_ ? state_->error : none;
}

Pool::Pool(Settings settings) {
  try {
    impl_ = std::make_unique<detail::PoolImpl>(std::move(settings));
  } catch (...) {
    // Every operation then fails with "pool has been moved from".
    impl_.reset();
  }
}
Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&&) noexcept = default;
Pool::~Pool() = default;

// A connection in flight when an exception passes is owned by a unique_ptr
// on the way and closed by it, so it never returns to the idle list.
std::expected<Rows, Error> Pool::query(std::string_view sql) {
  if (!impl_) return std::unexpected(Error{ErrorKind::protocol, 0, "pool has been moved from"});
  try {
    return impl_->query(sql);
  } catch (...) {
    return std::unexpected(exception_error());
  }
}

std::expected<std::uint64_t, Error> Pool::exec(std::string_view sql) {
  if (!impl_) return std::unexpected(Error{ErrorKind::protocol, 0, "pool has been moved from"});
  try {
    return impl_->exec(sql);
  } catch (...) {
    return std::unexpected(exception_error());
  }
}

std::size_t Pool::idle_count() const { return impl_ ? impl_->idle_count() : 0; }

}  // namespace mysql
