// connection.h: one logged-in connection to the server. It drives the login
// and result state machines with the socket's bytes; what to do with a
// connection is the pool's business.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string_view>

#include "client/log.h"
#include "client/policy.h"
#include "mysql_types.h"
#include "net/socket.h"
#include "net/tls.h"
#include "protocol/frames.h"
#include "protocol/protocol.h"
#include "sansio/result.h"
#include "sansio/step.h"

namespace mysql::detail {

class Connection {
 public:
  // Dials (`last` tried after every other address), logs in and sends "SET
  // NAMES utf8". A failure says at which of these stages it happened.
  // With `tls`, the login goes over TLS as settings.tls.mode asks.
  static std::expected<std::unique_ptr<Connection>, Error> open(const Settings& settings,
                                                                const Log& log,
                                                                const Peer* last = nullptr,
                                                                const TlsContext* tls = nullptr);

  Connection(Socket socket, Log log, std::size_t max_payload = kMaxPayload);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends the COM_QUERY of `sql`, starting a new sequence, with one send(),
  // and makes the result reader ready for its answer. False on a failure,
  // which take_error() then gives.
  bool send_query(std::string_view sql, ResultReader::Mode mode);
  // Reads the answer of a statement sent in mode drop to its end; false on a
  // failure, which take_error() then gives.
  bool finish_statement();
  // Both for a statement framed already as one packet of sequence 0
  // (protocol::put_query_head before its text), in one call: sent as it is,
  // with no copy, then finish_statement. A failure's stage says which failed.
  bool exec(protocol::Bytes packet);
  // Statements framed already, each one packet of sequence 0, sent in one
  // write; `mend` first mends the session's mode as send_query would. Their
  // answers are read in order, each by read_answer.
  bool send_batch(protocol::Bytes packets, bool mend);
  // Reads the answer to the oldest statement of send_batch not yet answered.
  bool read_answer() {
    seq_ = 1;
    result_.start(ResultReader::Mode::drop);
    return finish_statement();
  }
  // Why send_query, finish_statement or exec failed.
  Error take_error() { return std::move(error_); }

  // Reads the answer on until a step the caller must see: rows_follow, row
  // or done; a failure is the error. A LOCAL INFILE request is answered on
  // the way.
  std::expected<Step::Kind, Error> advance();
  // The next row when it is whole in what was received, with no read, step
  // or error: true with row() its values; false, with nothing taken, for
  // anything else, which advance() then reads.
  bool take_received_row() noexcept {
    if (broken()) [[unlikely]]
      return false;
    const auto p = in_.peek_whole(seq_);
    if (!p || !result_.take_row(*p)) [[unlikely]]
      return false;
    in_.take_whole(*p, seq_);
    return true;
  }
  // The current row, after a step of kind row or take_received_row.
  std::span<const Value> row() const { return result_.row(); }
  std::uint64_t affected_rows() const { return result_.affected_rows(); }

  // Says goodbye with COM_QUIT when the connection still works; the caller
  // then drops it.
  void quit() noexcept;

  // Broken, or left half-way through an exchange by an exception (running
  // out of memory), which leaves it in no known state just the same.
  bool broken() const { return broken_ || in_flight_; }
  const Peer& peer() const { return socket_.peer(); }
  // The plugin name the login succeeded with (a static text).
  std::string_view auth_method() const { return auth_method_; }
  // The version the server's greeting named, at most kMaxServerVersion bytes.
  const std::string& server_version() const { return server_version_; }
  // The TLS it stands on (TlsStream::summary); empty without.
  std::string tls_summary() const { return socket_.tls_summary(); }
  // Idle, it has heard from the server since its last answer: the server
  // has given it up, and a statement sent on it would read that first.
  bool given_up() const { return in_.buffered() != 0 || socket_.peer_spoke(); }
  // For a failure the connection cannot see: its node said it is not ready.
  void mark_broken() { broken_ = true; }

 private:
  std::expected<void, Error> login(const Settings& settings, const TlsContext* tls);
  // Writes the SSL request `packet` and makes the stream TLS; a refusal
  // gets its one line here, as the policy logs no login failure.
  std::expected<void, Error> start_tls(protocol::Bytes packet);
  // Feeds `machine` this connection's packets and writes what it asks to,
  // until a step its caller must see.
  template <class Machine>
  std::expected<Step::Kind, Error> drive(Machine& machine);
  std::expected<void, Error> set_names(bool mariadb);
  // Takes ONLY_FULL_GROUP_BY out of the session's mode, after the server
  // refused a select for it; false on a failure, as send_query.
  [[gnu::cold]] bool mend_mode();
  // The COM_QUERY of `sql` framed in out_, a new sequence begun.
  protocol::Bytes frame_query(std::string_view sql);
  // A command's packets as they are, with the result reader made ready for
  // its answer; seq_ is past them already.
  bool write_command(protocol::Bytes packets, ResultReader::Mode mode);
  // write_command with the stages of sending a statement.
  bool send_command(protocol::Bytes packets, ResultReader::Mode mode);
  // finish_statement's general way, from the bytes as they are.
  [[gnu::cold]] bool answer_on();
  // Keeps the failure `e` for take_error, after fail().
  [[gnu::cold]] bool failed(Error e);
  std::expected<protocol::Bytes, Error> read_packet();
  // read_packet's general way: reads until a packet is whole.
  [[gnu::noinline]] std::expected<protocol::Bytes, Error> read_more();
  std::expected<void, Error> write_frames(protocol::Bytes payload);
  // Every failure passes here on its way out: this is where it gets its
  // stage, breaks the connection and reaches the log.
  Error fail(Error e);
  // Where the connection stands, as its lines name it.
  Place place() const;

  Socket socket_;
  Log log_;  // its own copy: a result may outlive its pool
  std::uint8_t seq_ = 0;
  protocol::FrameDecoder in_;
  // What goes out, from its start; its size is room, not what was sent.
  protocol::Buffer out_;
  ResultReader result_;
  bool broken_ = false;
  bool in_flight_ = false;  // inside send_query or advance
  Stage stage_ = Stage::greeting;
  ResultReader::Mode mode_ = ResultReader::Mode::drop;  // of the newest command
  std::string_view auth_method_;
  std::string server_version_;
  bool mariadb_ = false;
  bool mend_mode_ = false;  // the server refused a select for ONLY_FULL_GROUP_BY
  // During the login only: the TLS to start and the host it is for.
  const TlsContext* tls_to_start_ = nullptr;
  std::string_view tls_host_;
  Error error_;  // of the last send_query or finish_statement that failed
};

}  // namespace mysql::detail
