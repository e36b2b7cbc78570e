// mysql_client.h: a MySQL client/server protocol client with a small
// connection pool. This header is the whole surface other modules may use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "mysql_setup.h"
#include "mysql_types.h"

namespace mysql {

// Bound on a text of outside origin in one of an operator's lines, in
// bytes: a server's message may be as long as a packet, a journal line
// should not be.
inline constexpr std::size_t kLineTextLimit = 1024;

// The one rule for texts of outside origin (a server's, the network's, a
// settings file's) in an operator's line: each control byte (below 0x20,
// and 0x7F), each C1 control, line or paragraph separator (U+2028, U+2029)
// and bidirectional control (U+202A to U+202E, U+2066 to U+2069) is written
// as one '?', and so is each byte that is not part of valid UTF-8, so that
// no such text can end the line, start one that looks like ours, steer a
// terminal or make a journal take the line for binary. Other UTF-8 passes
// as it is. A text longer than `out` is cut before a UTF-8 character and
// ends in "...". Gives the bytes written;
// allocates nothing, so it also serves where no allocation may happen.
std::size_t one_line_into(std::span<char> out, std::string_view text) noexcept;
// At most kLineTextLimit bytes of `text` by that rule.
std::string one_line(std::string_view text);
// An error as such a line: its message, then the number of an error the
// server sent in brackets ("Access denied ... [1045]").
std::string one_line(const Error& e);

// The product and version a greeting's server version names, safe to show:
// "MariaDB 10.11.6" for "5.5.5-10.11.6-MariaDB-0+deb12u1", "MySQL 9.7.4" for
// "9.7.4-2"; a version without one, such as an empty one, gives "".
std::string server_product(std::string_view version);

// The server cannot be reached for now: a read or write on a connection
// failed or stalled, or no connection could be opened. More statements
// would only fail the same way, each after its own wait. An error the
// server reported in good order is not this, and neither is a packet it
// should not have sent (of length zero, out of order, over the cap): the
// connection is given up, but the server answered, and the next statement
// goes out on another.
bool server_gone(const Error& e);

// The server refused a change because it takes none for now: `read_only`
// or `super_read_only` (1290), read-only mode (1836), a read-only
// transaction (1792). Every further change would be refused the same way,
// though the server answers. Any other refusal is of one statement.
bool server_read_only(const Error& e);

class Pool;
struct PoolProbe;
namespace detail {
class PoolImpl;
class Connection;
// Pool::exec_written's writer, its type left out: writes the text from
// `room` and gives its length.
using TextWriter = std::size_t (*)(const void* write, char* room);
// The TextWriter of a callable of type Write.
template <class Write>
std::size_t write_with(const void* write, char* room) {
  return (*static_cast<const Write*>(write))(room);
}
}  // namespace detail

// An open result. The rows are read from the connection one at a time. Its
// connection goes back to the pool as soon as the last row is read. A result
// may outlive its Pool: its rows can still be read, and its connection is
// then closed instead of going back.
class Rows {
 public:
  Rows(Rows&&) noexcept;
  Rows& operator=(Rows&&) noexcept;
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;
  ~Rows();  // closes

  // True when a further row has been read; false at the end or after a failure.
  bool next();
  // The current row's values in column order.
  std::span<const Value> row() const;
  // next() for a row whole in what was received: true with the row read;
  // false, with nothing taken, when next() would read from the network or
  // end the result.
  bool next_received();
  // Reads and drops unread rows, hands the connection back. Harmless twice.
  void close();
  // Ends the result without reading further: its connection is closed, not
  // handed back. For a server that has gone, where reading on could only
  // wait. Harmless after close().
  void abandon();
  // What ended the rows early, if anything did.
  const std::optional<Error>& error() const;

 private:
  friend class detail::PoolImpl;
  struct State;
  explicit Rows(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Bounds of a Pipeline's window: the statements sent and not yet answered,
// with those queued to go, at most this many and of this many bytes of
// packets. They bound its memory, and what the server and the kernel hold
// for it, whatever the number of statements; past them the oldest answers
// are read before more go out.
inline constexpr std::size_t kPipelineStatements = 128;
inline constexpr std::size_t kPipelineBytes = std::size_t{32} * 1024;

struct PipelineLimits {
  std::size_t statements = kPipelineStatements;  // at least 1, at most kPipelineStatements
  std::size_t bytes = kPipelineBytes;            // a statement alone always fits
};

// Statements that return no rows, sent on one connection of the pool
// without waiting for the answers of those before them; the server answers
// in order, and so they are read. A statement goes out at once when none
// is unanswered; after it they are queued, and go out in one send once they
// fill half the window, or when asked. A connection that breaks fails
// every statement sent on it and not yet answered; a statement is never
// sent twice, and only what was not yet sent goes over a new connection.
// One at a time per pool; it holds the pool's connections while it lives.
class Pipeline {
 public:
  Pipeline(Pipeline&& other) noexcept;
  Pipeline& operator=(Pipeline&&) = delete;
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;
  ~Pipeline() { end(); }

  // Whether a statement of at most `longest` bytes fits beside those queued
  // and unanswered.
  bool has_room(std::size_t longest) const;
  // Queues a statement that `write(room)` writes where it is sent from, as
  // Pool::exec_written; false, with nothing queued, when it does not fit
  // (has_room) or there is no pool.
  template <class Write>
  bool add(std::size_t longest, const Write& write) {
    return add(longest, &detail::write_with<Write>, &write);
  }
  // Sends what is queued now.
  void send();
  // The answer to the oldest statement not yet answered, what is queued
  // sent first when that is the oldest; nullopt when none is left.
  std::optional<std::expected<std::uint64_t, Error>> next();
  // Drops the statements queued and not yet sent; gives how many.
  std::size_t drop_queued();
  // Statements queued or unanswered.
  std::size_t pending() const;
  // Statements queued and not yet sent.
  std::size_t queued() const;
  // An answer is due before the next statement of at most `longest` bytes:
  // it does not fit, or the oldest statement's failure is known already
  // (its connection broke, or none could be had) and next gives it with no
  // wait.
  bool answer_due(std::size_t longest) const;
  // Hands the connection back, once every answer was read (next); with
  // answers left unread it is closed instead. Harmless twice.
  void end() noexcept;

 private:
  friend class Pool;
  Pipeline(std::shared_ptr<detail::PoolImpl> impl, std::uint64_t generation)
      : impl_(std::move(impl)), generation_(generation) {}
  bool add(std::size_t longest, detail::TextWriter writer, const void* write);
  // The pool's pipeline is this one: not ended, and none made after it.
  bool live() const;
  std::shared_ptr<detail::PoolImpl> impl_;
  std::uint64_t generation_ = 0;
};

// The database handle: settings plus up to two idle connections. Nothing is
// sent until the first query or statement. No exception leaves it: running
// out of memory fails the operation and drops the connection it was on.
class Pool {
 public:
  explicit Pool(Settings settings);
  Pool(Pool&&) noexcept;
  Pool& operator=(Pool&&) noexcept;
  ~Pool();

  // Runs a statement that returns rows.
  std::expected<Rows, Error> query(std::string_view sql);
  // Runs a statement that returns no rows; gives the affected row count.
  std::expected<std::uint64_t, Error> exec(std::string_view sql);
  // exec of a text that `write(room)` writes where it is sent from, instead
  // of a text made elsewhere and copied there: it writes at most `longest`
  // bytes from `room` and gives how many; it is called once.
  template <class Write>
  std::expected<std::uint64_t, Error> exec_written(std::size_t longest, const Write& write) {
    return exec_written(longest, &detail::write_with<Write>, &write);
  }

  // Statements pipelined within `limits`; the pipeline made before this
  // one ends first.
  Pipeline pipeline(PipelineLimits limits = {});

  // The authentication plugin name of the newest login, such as
  // "mysql_native_password"; empty before any succeeded.
  std::string_view auth_method() const;
  // The server version that the newest login's greeting named, as the server
  // wrote it ("9.7.4-2", "5.5.5-10.11.6-MariaDB-0+deb12u1"; not yet made
  // safe to show); empty before any login succeeded.
  std::string_view server_version() const;
  // The TLS of the newest login: version, cipher and what was checked, for
  // VERIFY_IDENTITY the certificate's alternative name that matched the
  // host ("TLSv1.3, TLS_AES_256_GCM_SHA384, verified DNS:db.example.net");
  // empty without TLS or before any login succeeded.
  std::string_view tls_summary() const;

 private:
  friend struct PoolProbe;  // the tests' window on the idle list
  Error no_pool() const;
  std::expected<std::uint64_t, Error> exec_written(std::size_t longest, detail::TextWriter writer,
                                                   const void* write);
  std::shared_ptr<detail::PoolImpl> impl_;
  bool out_of_memory_ = false;  // the handle itself could not be made
};

}  // namespace mysql
