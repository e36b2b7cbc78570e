// pool.cpp: Pool, Rows and the attempts behind each statement.
#include "client/pool.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>
#include <utility>
#include <vector>

#include "protocol/errors.h"
#include "protocol/protocol.h"

namespace mysql {
namespace {

// Running out of memory in the middle of an exchange: the text needs no
// allocation of its own.
Error out_of_memory() { return detail::protocol_error("out of memory"); }

Error exception_error() {
  try {
    throw;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  } catch (const std::exception& e) {
    return detail::protocol_error(e.what());
  } catch (...) {
    return detail::protocol_error("unknown exception");
  }
}

// The client's one boundary for exceptions, around each public operation:
// nothing may leave it as one, or the service would end. A connection left
// half-way through an exchange counts as broken (Connection::broken) and is
// dropped when next taken; one held only by the operation is closed as the
// exception passes.
template <class Op>
auto shielded(Op op) -> decltype(op()) {
  try {
    return op();
  } catch (...) {
    return std::unexpected(exception_error());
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

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    give_back();
    pool_ = std::move(other.pool_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

void Lease::drop() noexcept { conn_.reset(); }

void Lease::give_back() noexcept {
  if (!conn_) return;
  std::unique_ptr<Connection> conn = std::move(conn_);
  if (auto pool = pool_.lock()) {
    pool->put_back(std::move(conn));
  } else {
    conn->quit();
  }
}

PoolImpl::PoolImpl(Settings settings)
    : settings_(std::move(settings)), log_(settings_.local_time, settings_.log_sink) {
  idle_.reserve(kMaxIdle);
  if (settings_.tls.mode != TlsMode::disabled) {
    if (auto made = TlsContext::make(settings_.tls)) {
      tls_context_ = std::move(*made);
    } else {
      tls_fault_ = "TLS cannot be set up: " + made.error().text;
    }
  }
}

PoolImpl::~PoolImpl() {
  for (auto& c : idle_) c->quit();
}

// A broken connection still joins the idle list: it is closed only when it
// is next taken, which is what makes that attempt safe to repeat (nothing of
// the statement can have reached the server on it).
void PoolImpl::put_back(std::unique_ptr<Connection> conn) noexcept {
  if (!conn) return;
  // Reserved for kMaxIdle: never allocates.
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(conn));
    return;
  }
  conn->quit();
}

// The pipeline's connection returns where it was taken from: a result
// that ended meanwhile put its own behind it, as behind an idle one.
void PoolImpl::put_first(std::unique_ptr<Connection> conn) noexcept {
  if (idle_.size() < kMaxIdle) {
    idle_.insert(idle_.begin(), std::move(conn));
    return;
  }
  idle_.back()->quit();
  idle_.back() = std::move(conn);
  std::rotate(idle_.begin(), idle_.end() - 1, idle_.end());
}

std::expected<std::unique_ptr<Connection>, Error> PoolImpl::send(std::string_view sql,
                                                                 ResultReader::Mode mode,
                                                                 int attempt, Error last) {
  return send_by([&](Connection& c) { return c.send_query(sql, mode); }, attempt, std::move(last));
}

template <class Send>
std::expected<std::unique_ptr<Connection>, Error> PoolImpl::send_by(const Send& on, int attempt,
                                                                    Error last) {
  for (;; ++attempt) {
    const Attempt how = next_attempt(attempt, attempt == 1 ? nullptr : &last);
    if (how == Attempt::give_up) break;
    std::unique_ptr<Connection> conn;
    if (how == Attempt::reuse && !idle_.empty()) {
      conn = std::move(idle_.front());
      idle_.erase(idle_.begin());
      if (conn->broken()) {
        conn.reset();
        last = broken_idle();
      }
    } else if (!tls_fault_.empty()) {
      last = Error{.kind = ErrorKind::network, .message = tls_fault_, .stage = Stage::dial};
    } else if (auto opened = Connection::open(settings_, log_, not_ready_ ? &*not_ready_ : nullptr,
                                              tls_context_.get())) {
      conn = std::move(*opened);
      auth_method_ = conn->auth_method();
      server_version_ = conn->server_version();
      if (tls_context_) tls_summary_ = conn->tls_summary();
    } else {
      last = std::move(opened.error());
    }
    if (conn) {
      // Framed afresh on each attempt's connection: the same bytes every time.
      if (on(*conn)) return conn;
      last = conn->take_error();
      if (keeps_connection(last)) put_back(std::move(conn));
    }
  }
  return std::unexpected(std::move(last));
}

void PoolImpl::drop_given_up() noexcept {
  std::erase_if(idle_,
                [](const std::unique_ptr<Connection>& c) { return !c->broken() && c->given_up(); });
}

std::expected<std::uint64_t, Error> PoolImpl::exec(std::string_view sql) {
  // A text too long for one packet is framed by the general way alone: not
  // copied here first.
  if (!protocol::query_fits_one_packet(sql.size())) [[unlikely]]
    return exec_general(sql);
  const auto copy = [sql](char* room) {
    std::memcpy(room, sql.data(), sql.size());
    return sql.size();
  };
  return exec_written(sql.size(), &write_with<decltype(copy)>, &copy);
}

std::expected<std::uint64_t, Error> PoolImpl::exec_written(std::size_t longest, TextWriter writer,
                                                           const void* write) {
  if (statement_.size() < protocol::kQueryTextAt + longest) [[unlikely]]
    statement_.resize(protocol::kQueryTextAt + longest);
  char* const text = reinterpret_cast<char*>(statement_.data() + protocol::kQueryTextAt);
  const std::string_view sql(text, writer(write, text));
  // The first attempt on a working idle connection, the common case, is made
  // where the connection lies in the idle list: it is not moved out and back,
  // and no error is made unless one happens. Attempts after it frame the
  // text on their connection.
  if (!protocol::query_fits_one_packet(sql.size()) || idle_.empty() || idle_.front()->broken())
      [[unlikely]] {
    return exec_general(sql);
  }
  std::uint8_t seq = 0;
  protocol::put_query_head(statement_.data(), seq, sql.size());
  Connection& conn = *idle_.front();
  if (!conn.exec(protocol::Bytes(statement_.data(), protocol::kQueryTextAt + sql.size())))
      [[unlikely]] {
    return exec_failed(sql);
  }
  oldest_to_back();
  return conn.affected_rows();
}

std::expected<std::uint64_t, Error> PoolImpl::exec_general(std::string_view sql) {
  return exec_from(sql, 1, Error{});
}

std::expected<std::uint64_t, Error> PoolImpl::exec_failed(std::string_view sql) {
  Connection& conn = *idle_.front();
  Error last = conn.take_error();
  if (statement_sent(last)) note_failure(conn, last);
  // Kept where it lies, as send would put it back.
  if (keeps_connection(last)) {
    oldest_to_back();
    return std::unexpected(std::move(last));
  }
  idle_.erase(idle_.begin());
  return exec_from(sql, 2, std::move(last));
}

std::expected<std::uint64_t, Error> PoolImpl::exec_from(std::string_view sql, int attempt,
                                                        Error last) {
  auto conn = send(sql, ResultReader::Mode::drop, attempt, std::move(last));
  if (!conn) return std::unexpected(std::move(conn.error()));
  if (!(*conn)->finish_statement()) {
    Error e = (*conn)->take_error();
    note_failure(**conn, e);
    put_back(std::move(*conn));
    return std::unexpected(std::move(e));
  }
  const std::uint64_t affected = (*conn)->affected_rows();
  put_back(std::move(*conn));
  return affected;
}

void PoolImpl::note_failure(const Connection& conn, const Error& failure) {
  if (!node_not_ready(failure)) return;
  not_ready_ = conn.peer();
  for (auto& idle : idle_) {
    if (idle->peer() == *not_ready_) idle->mark_broken();
  }
}

std::uint64_t PoolImpl::pipe_begin(PipelineLimits limits) {
  pipe_end();
  limits.statements = std::clamp<std::size_t>(limits.statements, 1, kPipelineStatements);
  limits.bytes = std::max<std::size_t>(limits.bytes, 1);
  pipe_.limits = limits;
  if (pipe_.sizes.size() < limits.statements) pipe_.sizes.resize(limits.statements);
  return ++pipe_.generation;
}

bool PoolImpl::pipe_has_room(std::size_t longest) const {
  if (!protocol::query_fits_one_packet(longest)) return false;
  if (pipe_.count == 0) return true;
  return pipe_.count < pipe_.limits.statements &&
         pipe_.bytes + protocol::kQueryTextAt + longest <= pipe_.limits.bytes;
}

bool PoolImpl::pipe_add(std::size_t longest, TextWriter writer, const void* write) {
  if (!pipe_has_room(longest)) return false;
  Pipe& p = pipe_;
  // Room for a full window and its last statement: grown once, never
  // shrunk, so that a statement neither allocates nor zeroes it again.
  const std::size_t need = p.queued_bytes + protocol::kQueryTextAt + longest;
  if (p.queued.size() < need) [[unlikely]]
    p.queued.resize(std::max(need, p.limits.bytes + protocol::kQueryTextAt + longest));
  std::uint8_t* const at = p.queued.data() + p.queued_bytes;
  const std::size_t n = writer(write, reinterpret_cast<char*>(at + protocol::kQueryTextAt));
  std::uint8_t seq = 0;
  protocol::put_query_head(at, seq, n);
  const std::size_t size = protocol::kQueryTextAt + n;
  p.sizes[(p.head + p.count) % p.limits.statements] = static_cast<std::uint32_t>(size);
  ++p.count;
  p.bytes += size;
  p.queued_bytes += size;
  ++p.queued_count;
  // Alone on an idle connection it goes at once, and the first answer
  // comes as soon as it can; then half the window goes out while the
  // other half fills.
  if (p.in_flight == 0 || 2 * p.queued_count >= p.limits.statements ||
      2 * p.queued_bytes >= p.limits.bytes) {
    pipe_send();
  }
  return true;
}

void PoolImpl::pipe_pop() noexcept {
  Pipe& p = pipe_;
  p.bytes -= p.sizes[p.head];
  p.head = (p.head + 1) % p.limits.statements;
  --p.count;
}

void PoolImpl::pipe_broke(const Error& e, bool keep) {
  Pipe& p = pipe_;
  if (p.in_flight > 0) {
    p.failed += p.in_flight;
    p.in_flight = 0;
    p.broke = e;
  }
  if (keep) {
    put_back(std::move(p.conn));
  } else {
    p.conn.reset();
  }
}

void PoolImpl::pipe_send() {
  Pipe& p = pipe_;
  if (p.queued_count == 0) return;
  // Answers still to come on a connection that takes nothing more are read
  // first: the queued statements go out on another once they are.
  if (p.conn && p.conn->broken() && p.in_flight > 0) return;
  const protocol::Bytes packets(p.queued.data(), p.queued_bytes);
  const std::size_t queued = p.queued_count;
  p.queued_bytes = 0;
  p.queued_count = 0;
  if (p.conn && p.conn->broken()) {
    // Every answer read: it goes back, to be closed when next taken.
    put_back(std::move(p.conn));
  }
  int attempt = 1;
  Error last;
  if (!p.conn && !idle_.empty() && !idle_.front()->broken()) {
    // The oldest idle connection, as exec_written takes it, used as it is.
    p.conn = std::move(idle_.front());
    idle_.erase(idle_.begin());
  }
  if (p.conn) {
    if (p.conn->send_batch(packets, false)) [[likely]] {
      p.in_flight += queued;
      return;
    }
    last = p.conn->take_error();
    // One worth another attempt is closed at once, as send has it.
    pipe_broke(last, keeps_connection(last));
    attempt = 2;
  }
  auto conn = attempt == 2 && !worth_another(last)
                  ? std::expected<std::unique_ptr<Connection>, Error>(std::unexpected(last))
                  : send_by([&](Connection& c) { return c.send_batch(packets, true); }, attempt,
                            std::move(last));
  if (conn) {
    p.conn = std::move(*conn);
    p.in_flight += queued;
  } else {
    p.failed += queued;
    p.broke = std::move(conn.error());
  }
}

std::optional<std::expected<std::uint64_t, Error>> PoolImpl::pipe_next() {
  Pipe& p = pipe_;
  if (p.count == 0) return std::nullopt;
  if (p.failed == 0 && p.in_flight == 0) pipe_send();
  if (p.failed > 0) {
    --p.failed;
    pipe_pop();
    return std::unexpected(p.broke);
  }
  if (p.in_flight == 0 || !p.conn) return std::nullopt;
  const bool ok = p.conn->read_answer();
  --p.in_flight;
  pipe_pop();
  if (ok) [[likely]]
    return p.conn->affected_rows();
  Error e = p.conn->take_error();
  note_failure(*p.conn, e);
  // A refusal in good order leaves the answers after it to be read.
  if (!e.in_good_order) pipe_broke(e, true);
  return std::unexpected(std::move(e));
}

std::size_t PoolImpl::pipe_drop_queued() {
  Pipe& p = pipe_;
  const std::size_t n = p.queued_count;
  p.count -= n;
  p.bytes -= p.queued_bytes;
  p.queued_bytes = 0;
  p.queued_count = 0;
  return n;
}

void PoolImpl::pipe_end() noexcept {
  Pipe& p = pipe_;
  // With answers unread it is in no state another statement could use.
  if (p.conn && p.in_flight == 0) put_first(std::move(p.conn));
  p.conn.reset();
  p.head = p.count = p.bytes = p.failed = p.in_flight = 0;
  p.queued_bytes = p.queued_count = 0;
  ++p.generation;
}

void PoolImpl::pipe_abort() noexcept {
  Pipe& p = pipe_;
  p.conn.reset();
  p.failed = p.count;
  p.in_flight = 0;
  p.queued_bytes = p.queued_count = 0;
  p.broke = Error{};
}

std::expected<Rows, Error> PoolImpl::query(std::string_view sql) {
  // Made before the statement goes out, so that nothing can fail between
  // its answer and the rows' hand-over.
  auto state = std::make_unique<Rows::State>();
  drop_given_up();
  auto sent = send(sql, ResultReader::Mode::rows);
  if (!sent) return std::unexpected(std::move(sent.error()));
  detail::Lease lease(weak_from_this(), std::move(*sent));
  auto first = lease->advance();
  if (!first) {
    note_failure(*lease, first.error());
    return std::unexpected(std::move(first.error()));
  }
  // Without a result set the result has already ended and the lease goes back here.
  if (*first == Step::Kind::rows_follow) state->lease = std::move(lease);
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
  if (!state_ || !state_->lease) return false;
  if (state_->lease->take_received_row()) [[likely]]
    return true;
  auto step = shielded([&] { return state_->lease->advance(); });
  if (step && *step == detail::Step::Kind::row) return true;
  state_->finish(step ? std::nullopt : std::optional<Error>(std::move(step.error())));
  return false;
}

std::span<const Value> Rows::row() const {
  if (!state_ || !state_->lease) return {};
  return state_->lease->row();
}

bool Rows::next_received() { return state_ && state_->lease && state_->lease->take_received_row(); }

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
  auto made = shielded([&]() -> std::expected<std::shared_ptr<detail::PoolImpl>, Error> {
    return std::make_shared<detail::PoolImpl>(std::move(settings));
  });
  // Without it every operation fails for want of memory.
  if (made) impl_ = std::move(*made);
  out_of_memory_ = !made;
}
Pool::Pool(Pool&&) noexcept = default;
Pool& Pool::operator=(Pool&&) noexcept = default;
Pool::~Pool() = default;

Error Pool::no_pool() const {
  return out_of_memory_ ? out_of_memory() : detail::protocol_error("pool has been moved from");
}

std::expected<Rows, Error> Pool::query(std::string_view sql) {
  if (!impl_) return std::unexpected(no_pool());
  return shielded([&] { return impl_->query(sql); });
}

std::expected<std::uint64_t, Error> Pool::exec(std::string_view sql) {
  if (!impl_) return std::unexpected(no_pool());
  return shielded([&] { return impl_->exec(sql); });
}

std::expected<std::uint64_t, Error> Pool::exec_written(std::size_t longest,
                                                       detail::TextWriter writer,
                                                       const void* write) {
  if (!impl_) return std::unexpected(no_pool());
  return shielded([&] { return impl_->exec_written(longest, writer, write); });
}

Pipeline Pool::pipeline(PipelineLimits limits) {
  if (!impl_) return Pipeline(nullptr, 0);
  const std::uint64_t generation = impl_->pipe_begin(limits);
  return Pipeline(impl_, generation);
}

Pipeline::Pipeline(Pipeline&& other) noexcept
    : impl_(std::move(other.impl_)), generation_(other.generation_) {}

bool Pipeline::live() const { return impl_ && impl_->pipe_live(generation_); }

bool Pipeline::has_room(std::size_t longest) const {
  return live() && impl_->pipe_has_room(longest);
}

bool Pipeline::add(std::size_t longest, detail::TextWriter writer, const void* write) {
  if (!live()) return false;
  try {
    return impl_->pipe_add(longest, writer, write);
  } catch (...) {
    impl_->pipe_abort();
    return false;
  }
}

void Pipeline::send() {
  if (!live()) return;
  try {
    impl_->pipe_send();
  } catch (...) {
    impl_->pipe_abort();
  }
}

std::optional<std::expected<std::uint64_t, Error>> Pipeline::next() {
  if (!live()) return std::nullopt;
  try {
    return impl_->pipe_next();
  } catch (...) {
    impl_->pipe_abort();
    return std::unexpected(exception_error());
  }
}

std::size_t Pipeline::drop_queued() { return live() ? impl_->pipe_drop_queued() : 0; }
std::size_t Pipeline::pending() const { return live() ? impl_->pipe_pending() : 0; }
std::size_t Pipeline::queued() const { return live() ? impl_->pipe_queued() : 0; }
bool Pipeline::answer_due(std::size_t longest) const {
  return live() && (impl_->pipe_known() != 0 || !impl_->pipe_has_room(longest));
}

void Pipeline::end() noexcept {
  if (live()) impl_->pipe_end();
  impl_.reset();
}

std::string_view Pool::auth_method() const { return impl_ ? impl_->auth_method() : ""; }
std::string_view Pool::server_version() const { return impl_ ? impl_->server_version() : ""; }

std::string_view Pool::tls_summary() const { return impl_ ? impl_->tls_summary() : ""; }

}  // namespace mysql
