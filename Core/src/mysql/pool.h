// pool.h: the idle list of connections and the decision when an attempt is
// tried again. Sends nothing by itself: all work happens inside the calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include "connection.h"
#include "log.h"
#include "mysql.h"
#include "protocol.h"

namespace mysql::detail {

inline constexpr int kMaxAttempts = 3;
inline constexpr std::size_t kMaxIdle = 2;

// What made an attempt fail, as far as trying again is concerned.
enum class Cause {
  taken_broken,            // the idle connection taken had been noted broken
  unsent,                  // the statement's write failed before its first byte left
  connect_temporary,       // opening failed with a temporary network failure
  closed_before_greeting,  // a new connection ended before the server's greeting
  other,                   // anything else: the statement may have reached the server
};

// How an attempt gets its connection, or that there is none to make.
enum class Next {
  reuse,           // the oldest idle connection, or a new one when none is idle
  new_connection,  // always a new one
  fail,            // give up with the error
};

// How attempt `attempt` (1-based) gets its connection.
Next first_source(int attempt);
// After attempt `attempt` failed with `cause`: what the next attempt does.
Next after_failure(Cause cause, int attempt);

class PoolImpl {
 public:
  explicit PoolImpl(Settings settings);
  ~PoolImpl();
  PoolImpl(const PoolImpl&) = delete;
  PoolImpl& operator=(const PoolImpl&) = delete;

  std::expected<Rows, Error> query(std::string_view sql);
  std::expected<std::uint64_t, Error> exec(std::string_view sql);

  // Takes a connection back: to the end of the idle list while fewer than
  // two are idle, broken or not; otherwise closed (with COM_QUIT if it works).
  void put_back(std::unique_ptr<Connection> conn);
  std::size_t idle_count() const { return idle_.size(); }

 private:
  // A connection on which the statement has been sent, after up to three attempts.
  std::expected<std::unique_ptr<Connection>, Error> send(std::string_view sql);

  Settings settings_;
  Log log_;
  // Oldest first. A vector of at most two, reserved once: a deque would
  // allocate a block every few dozen statements as it moves through memory.
  std::vector<std::unique_ptr<Connection>> idle_;
  // The command being sent, reused so that a statement costs no allocation.
  protocol::Buffer command_;
};

}  // namespace mysql::detail
