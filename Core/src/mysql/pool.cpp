// pool.cpp: Pool, Rows and the attempts behind each statement.
#include "pool.h"

#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "errors.h"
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
    return detail::protocol_error("out of memory");
  } catch (const std::exception& e) {
    return detail::protocol_error(e.what());
  } catch (...) {
    return detail::protocol_error("unknown exception");
  }
}

}  // namespace

struct Rows::State {
  detail::Lease lease;  // empty once the result has ended
  std::optional<Error> error;

  // Ends the result and hands the connection back.
  void finish(std::optional<Error> e) {
    error = std::move(e);
    lease.give_back();
  }
};

namespace detail {

Next first_source(int attempt) {
  return attempt >= kMaxAttempts ? Next::new_connection : Next::reuse;
}

Next after_failure(const Error& failure, int attempt) {
  if (!failure.nothing_sent || attempt >= kMaxAttempts) return Next::fail;
  return first_source(attempt + 1);
}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
    exceptions_ = other.exceptions_;
  }
  return *this;
}

void Lease::drop() noexcept { conn_.reset(); }

void Lease::give_back() noexcept {
  if (!conn_) return;
  std::unique_ptr<Connection> conn = std::move(conn_);
  try {
    if (auto pool = pool_.lock()) {
      pool->put_back(std::move(conn));
    } else {
      conn->quit();
    }
  } catch (...) {
    // Out of memory while saying goodbye: the connection is simply closed.
    conn.reset();
  }
}

PoolImpl::PoolImpl(Settings settings)
    : settings_(std::move(settings)), log_(settings_.local_time, settings_.log_sink) {
  idle_.reserve(kMaxIdle);
}

PoolImpl::~PoolImpl() {
  for (auto& c : idle_) c->quit();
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
  conn->quit();
}

std::expected<std::unique_ptr<Connection>, Error> PoolImpl::send(std::string_view sql,
                                                                 ResultReader::Mode mode) {
  Error last = io_error("no attempt made");
  Next how = first_source(1);
  for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    std::unique_ptr<Connection> conn;
    if (how == Next::reuse && !idle_.empty()) {
      conn = std::move(idle_.front());
      idle_.erase(idle_.begin());
      if (conn->broken()) {
        conn.reset();
        last = io_error("connection was broken", true);
      }
    } else if (auto opened =
                   Connection::open(settings_, log_, not_ready_ ? &*not_ready_ : nullptr)) {
      conn = std::move(*opened);
      auth_method_ = conn->auth_method();
    } else {
      last = std::move(opened.error());
    }
    if (conn) {
      // Framed afresh on each attempt's connection: the same bytes every time.
      auto sent = conn->send_query(sql, mode);
      if (sent) return conn;
      last = std::move(sent.error());
      // Broken, and kept until taken; a write that sent nothing is simply closed.
      if (!last.nothing_sent) put_back(std::move(conn));
    }
    how = after_failure(last, attempt);
    if (how == Next::fail) break;
  }
  return std::unexpected(std::move(last));
}

// No Lease here: the pool outlives the call, and an exception passing
// destroys the connection unsaid, which is what a Lease would do with it.
// That keeps the per-row statement free of the exception count's TLS lookup.
std::expected<std::uint64_t, Error> PoolImpl::exec(std::string_view sql) {
  auto conn = send(sql, ResultReader::Mode::drop);
  if (!conn) return std::unexpected(std::move(conn.error()));
  ResultReader::Step step = (*conn)->advance();
  const std::uint64_t affected = (*conn)->affected_rows();
  if (step.kind == ResultReader::Step::Kind::failed) note_failure(**conn, step.error);
  put_back(std::move(*conn));
  if (step.kind == ResultReader::Step::Kind::failed) return std::unexpected(std::move(step.error));
  return affected;
}

void PoolImpl::note_failure(const Connection& conn, const Error& failure) {
  if (failure.kind != ErrorKind::server || failure.server_code != kNodeNotReady) return;
  not_ready_ = conn.peer();
  for (auto& idle : idle_) {
    if (idle->peer() == *not_ready_) idle->mark_broken();
  }
}

std::expected<Rows, Error> PoolImpl::query(std::string_view sql) {
  auto sent = send(sql, ResultReader::Mode::rows);
  if (!sent) return std::unexpected(std::move(sent.error()));
  detail::Lease lease(weak_from_this(), std::move(*sent));
  ResultReader::Step step = lease->advance();
  if (step.kind == ResultReader::Step::Kind::failed) {
    note_failure(*lease, step.error);
    return std::unexpected(std::move(step.error));
  }
  auto state = std::make_unique<Rows::State>();
  // Without a result set the result has already ended and the lease goes back here.
  if (step.kind == ResultReader::Step::Kind::rows_follow) state->lease = std::move(lease);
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
    if (state_ && state_->lease) state_->lease->mark_broken();
    if (state_) state_->finish(exception_error());
    return false;
  }
}

bool Rows::next_row() {
  if (!state_ || !state_->lease) return false;
  detail::ResultReader::Step step = state_->lease->advance();
  if (step.kind == detail::ResultReader::Step::Kind::row) return true;
  if (step.kind == detail::ResultReader::Step::Kind::failed) {
    state_->finish(std::move(step.error));
  } else {
    state_->finish(std::nullopt);
  }
  return false;
}

std::span<const Value> Rows::row() const {
  if (!state_ || !state_->lease) return {};
  return state_->lease->row();
}

void Rows::close() {
  if (!state_) return;
  while (next()) {
  }
}

void Rows::abandon() {
  if (!state_) return;
  state_->lease.drop();
  state_->finish(std::nullopt);
}

const std::optional<Error>& Rows::error() const {
  static const std::optional<Error> none;
  return state_ ? state_->error : none;
}

Pool::Pool(Settings settings) {
  try {
    impl_ = std::make_shared<detail::PoolImpl>(std::move(settings));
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
  if (!impl_) return std::unexpected(detail::protocol_error("pool has been moved from"));
  try {
    return impl_->query(sql);
  } catch (...) {
    return std::unexpected(exception_error());
  }
}

std::expected<std::uint64_t, Error> Pool::exec(std::string_view sql) {
  if (!impl_) return std::unexpected(detail::protocol_error("pool has been moved from"));
  try {
    return impl_->exec(sql);
  } catch (...) {
    return std::unexpected(exception_error());
  }
}

std::size_t Pool::idle_count() const { return impl_ ? impl_->idle_count() : 0; }

std::string_view Pool::auth_method() const { return impl_ ? impl_->auth_method() : ""; }

}  // namespace mysql
