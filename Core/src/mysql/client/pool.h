// pool.h: the idle list of connections, the lease that holds one for an open
// result, and the attempts behind each statement (when one is made again is
// client/policy.h's to say). Sends nothing
// by itself: all work happens inside the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "client/connection.h"
#include "client/log.h"
#include "client/policy.h"
#include "mysql_client.h"
#include "protocol/protocol.h"
#include "sansio/result.h"

namespace mysql::detail {

inline constexpr std::size_t kMaxIdle = 2;

// The idle connection taken had been noted as broken: nothing went out on it.
inline Error broken_idle() {
  return Error{.kind = ErrorKind::io,
               .message = "connection was broken",
               .wrote_any = false,
               .stage = Stage::idle};
}

class PoolImpl;

// One connection out of the pool for a result. It goes back when the lease
// ends; when the pool has gone by then, it is closed instead.
class Lease {
 public:
  Lease() = default;
  Lease(std::weak_ptr<PoolImpl> pool, std::unique_ptr<Connection> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  Lease(Lease&&) noexcept = default;
  Lease& operator=(Lease&& other) noexcept;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() { give_back(); }

  explicit operator bool() const { return conn_ != nullptr; }
  Connection& operator*() const { return *conn_; }
  Connection* operator->() const { return conn_.get(); }
  // Ends the lease early; harmless twice.
  void give_back() noexcept;
  // Ends the lease by closing the connection, whatever state it is in.
  void drop() noexcept;

 private:
  std::weak_ptr<PoolImpl> pool_;
  std::unique_ptr<Connection> conn_;
};

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
 public:
  explicit PoolImpl(Settings settings);
  ~PoolImpl();
  PoolImpl(const PoolImpl&) = delete;
  PoolImpl& operator=(const PoolImpl&) = delete;

  std::expected<Rows, Error> query(std::string_view sql);
  std::expected<std::uint64_t, Error> exec(std::string_view sql);
  std::expected<std::uint64_t, Error> exec_written(std::size_t longest, TextWriter writer,
                                                   const void* write);

  // The pool's Pipeline, one at a time: begin ends the one before.
  std::uint64_t pipe_begin(PipelineLimits limits);
  bool pipe_live(std::uint64_t generation) const { return pipe_.generation == generation; }
  bool pipe_has_room(std::size_t longest) const;
  bool pipe_add(std::size_t longest, TextWriter writer, const void* write);
  void pipe_send();
  std::optional<std::expected<std::uint64_t, Error>> pipe_next();
  std::size_t pipe_drop_queued();
  std::size_t pipe_pending() const { return pipe_.count; }
  std::size_t pipe_queued() const { return pipe_.queued_count; }
  std::size_t pipe_known() const { return pipe_.failed; }
  void pipe_end() noexcept;
  // After an exception half-way: every statement left fails, the
  // connection, in no known state, is closed.
  void pipe_abort() noexcept;

  // The one way back for a connection: to the end of the idle list while
  // fewer than two are idle, broken or not; otherwise closed (with COM_QUIT
  // if it works).
  void put_back(std::unique_ptr<Connection> conn) noexcept;
  // put_back to the front of the idle list: the oldest.
  void put_first(std::unique_ptr<Connection> conn) noexcept;
  std::string_view auth_method() const { return auth_method_; }
  std::string_view tls_summary() const { return tls_summary_; }
  std::string_view server_version() const { return server_version_; }

 private:
  friend struct mysql::PoolProbe;  // the tests' window on the idle list
  // A connection on which the statement has been sent, after up to three
  // attempts, from attempt `attempt` on (`last` the failure of the one before).
  std::expected<std::unique_ptr<Connection>, Error> send(std::string_view sql,
                                                         ResultReader::Mode mode, int attempt = 1,
                                                         Error last = {});
  // send's attempts, each sending by `on(connection)`.
  template <class Send>
  std::expected<std::unique_ptr<Connection>, Error> send_by(const Send& on, int attempt,
                                                            Error last);
  // The oldest statement of the pipeline's window leaves it.
  void pipe_pop() noexcept;
  // The statements sent on the pipeline's connection and not yet answered
  // fail with `e`; the connection goes back, broken, with `keep`, else is
  // closed.
  void pipe_broke(const Error& e, bool keep);
  // exec without a working idle connection for its first attempt.
  [[gnu::cold]] std::expected<std::uint64_t, Error> exec_general(std::string_view sql);
  // exec from attempt `attempt` on, as send has it.
  std::expected<std::uint64_t, Error> exec_from(std::string_view sql, int attempt, Error last);
  // exec after its first attempt, on the oldest idle connection, failed.
  [[gnu::cold]] std::expected<std::uint64_t, Error> exec_failed(std::string_view sql);
  // The oldest idle connection, used in place, goes to the end of the list
  // as put_back would have put it.
  void oldest_to_back() {
    static_assert(kMaxIdle == 2, "a rotation of more than two takes more than a swap");
    if (idle_.size() == 2) idle_.front().swap(idle_.back());
  }
  // A node that says it is not ready is left: its address goes last for
  // new connections, and its idle connections are given up with it.
  void note_failure(const Connection& conn, const Error& failure);
  // Closes the idle connections the server has given up (Connection::
  // given_up): a select looks once, before it goes out, for itself and for
  // the updates that follow it, whose rows never wait for a look.
  void drop_given_up() noexcept;

  Settings settings_;
  Log log_;
  // Oldest first. A vector of at most two, reserved once: a deque would
  // allocate a block every few dozen statements as it moves through memory.
  std::vector<std::unique_ptr<Connection>> idle_;
  // The address of the last node that said it is not ready.
  std::optional<Peer> not_ready_;
  std::string_view auth_method_;  // of the newest login
  std::string server_version_;    // of the newest login
  // Made once from the settings, for every connection; when it could not
  // be made, why, and no connection is opened.
  std::shared_ptr<const TlsContext> tls_context_;
  std::string tls_fault_;
  std::string tls_summary_;  // of the newest login
  // A statement's packet as exec_written frames it, its text written in
  // place: room grown to the longest so far and never shrunk, so that a
  // statement neither allocates nor zeroes it again.
  protocol::Buffer statement_;

  // The window of the pipeline, oldest statement first: those that failed
  // already (`failed`, with `broke`), those sent on `conn` and not yet
  // answered (`in_flight`), those queued (`queued_count`, framed in `queued`).
  // Its rooms are made for the largest window asked, once.
  struct Pipe {
    std::uint64_t generation = 0;
    PipelineLimits limits;
    std::unique_ptr<Connection> conn;
    protocol::Buffer queued;
    std::size_t queued_bytes = 0;
    std::size_t queued_count = 0;
    // Each statement's packet size, a ring of limits.statements.
    std::vector<std::uint32_t> sizes;
    std::size_t head = 0;
    std::size_t count = 0;  // failed + in_flight + queued_count
    std::size_t bytes = 0;  // of the statements counted
    std::size_t failed = 0;
    std::size_t in_flight = 0;
    Error broke;
  } pipe_;
};

}  // namespace mysql::detail
