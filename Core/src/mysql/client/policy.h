// policy.h: what a failure means. The layers below record its facts (the
// socket, the framing and the packets); the connection and the pool stamp
// its stage; these functions alone decide from them. The pool and the pass
// only read their answers; server_gone and server_read_only are in
// mysql_client.h.
#pragma once

#include <cstdint>
#include <string>

#include "mysql_types.h"

namespace mysql {

// Error::stage starts as Stage{}, which is unset: a failure that no
// connection or attempt has stamped (running out of memory at the pool's
// boundary, a pool moved from). Each decision below takes it the safe way:
// the statement may have run, so it is not tried again.
enum class Stage : std::uint8_t {
  unset = 0,  // not stamped
  answer,     // reading a statement's answer or its rows
  idle,       // the idle connection taken had been found broken before
  dial,       // resolving the address or connecting
  greeting,   // waiting for the server's greeting
  login,      // the rest of the login
  tls,        // the TLS handshake, with the check of the server's certificate
  set_names,  // "SET NAMES utf8" on the new connection
  send,       // writing the statement
};

static_assert(Stage{} == Stage::unset, "Error::stage begins as Stage{}: not stamped");

}  // namespace mysql

namespace mysql::detail {

// A Galera node cut off from its cluster answers every statement with this
// (SQLSTATE 08S01) while it still accepts logins: its connection is given
// up, and its address is tried last when the next connection is opened.
inline constexpr std::uint16_t kNodeNotReady = 1047;

// Refusals of a server that takes no change: `read_only` or
// `super_read_only` (ER_OPTION_PREVENTS_STATEMENT, which other options give
// to other statements, but to an update only these), read-only mode, a
// read-only transaction.
inline constexpr std::uint16_t kOptionPreventsStatement = 1290;
inline constexpr std::uint16_t kReadOnlyMode = 1836;
inline constexpr std::uint16_t kReadOnlyTransaction = 1792;

inline constexpr int kMaxAttempts = 3;

// How an attempt gets its connection, or that there is none to make.
enum class Attempt {
  reuse,           // the oldest idle connection, or a new one when none is idle
  new_connection,  // always a new one
  give_up,         // none: the operation fails with the error
};

// The node said it is not ready to serve at all.
bool node_not_ready(const Error& e);

// The connection is in no known state, or its node will not serve: the pool
// drops it when next taken. Only an exchange that ended in good order keeps it.
bool breaks_connection(const Error& e);

// Whether an attempt that failed with `failure` is made again: only when
// none of the statement can have reached the server, and the cause may pass.
bool worth_another(const Error& failure);
// How attempt `attempt` (1-based) gets its connection, after the one before
// it failed with `failure` (none before the first).
Attempt next_attempt(int attempt, const Error* failure);

// Whether the statement had gone out whole when `failure` came, in its
// answer, or may have (no stage): the server may have run it. Only such a
// failure can say that the
// node is not ready. A statement cut off part-way is not sent whole, and
// not worth another attempt either.
bool statement_sent(const Error& failure);
// Whether the connection an attempt failed on goes back to the idle list,
// broken, to be closed when next taken: when the failure is not worth
// another attempt. One that is worth another is closed at once, so that the
// attempt after it cannot take it again.
bool keeps_connection(const Error& failure);

// Whether the failure gets a line in the client's log: a failed connect
// worth another attempt, a failure on the wire that the server may have
// seen, and every failed TLS handshake (why the server was not trusted).
// The rest ends the operation, and its caller reports it.
bool logged(const Error& e);
// The text of that line.
std::string log_text(const Error& e);

}  // namespace mysql::detail
