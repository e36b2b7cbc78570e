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

  // The one way back for a connection: to the end of the idle list while
  // fewer than two are idle, broken or not; otherwise closed (with COM_QUIT
  // if it works).
  void put_back(std::unique_ptr<Connection> conn) noexcept;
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
};

}  // namespace mysql::detail
