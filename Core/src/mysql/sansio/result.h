// result.h: the server's answer to one command as a state machine. It is fed
// the answer's packets one by one and says what to do next: read, write,
// hand out a row, or stop. No socket, no clock, no log, so every answer the
// server can give is checked from bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mysql_types.h"
#include "protocol/protocol.h"
#include "sansio/step.h"

namespace mysql::detail {

// A real server asks once per LOAD DATA statement; one that asks again after
// every empty file would keep the statement going for ever.
inline constexpr int kMaxLocalInfile = 16;

// The server's own bound on the columns of a result; a claim of more would
// have the client reserve room for values that never come.
inline constexpr std::uint64_t kMaxColumns = 4096;

class ResultReader {
 public:
  enum class Mode {
    rows,     // a query: the first result's rows are handed out one by one
    drop,     // a statement: any rows are read and dropped
    no_rows,  // a setting: a result set is a protocol error
  };

  // Begins the answer to a command just sent.
  void start(Mode mode) {
    mode_ = mode;
    phase_ = Phase::answer;
    results_ = 0;
    infile_requests_ = 0;
    refused_results_ = 0;
    columns_left_ = 0;
    affected_ = 0;
    values_.clear();
  }
  // The payload of the answer's next packet.
  Step on_packet(protocol::Bytes payload);

  // The answer to a statement as it nearly always comes, read straight from
  // the bytes: a first packet that is a plain OK (protocol::parse_plain_ok)
  // with no more results to follow. It ends the answer as on_packet would; false,
  // with nothing changed, for every other packet, which on_packet then reads.
  bool take_plain_ok(protocol::Bytes payload) {
    if (phase_ != Phase::answer || results_ != 0 || infile_requests_ != 0) return false;
    const auto ok = protocol::parse_plain_ok(payload);
    if (!ok || (ok->status & protocol::kServerMoreResultsExists) != 0) return false;
    affected_ = ok->affected_rows;
    results_ = 1;
    phase_ = Phase::ended;
    return true;
  }

  // A row of the rows handed out, read straight from the bytes: true, with
  // row() its values, as on_packet would hand it out; false for every other
  // packet and for a faulty row, which on_packet then reads.
  bool take_row(protocol::Bytes payload) noexcept {
    return phase_ == Phase::rows && handing_out() && !payload.empty() && payload[0] < 0xfe &&
           protocol::read_row(payload, values_) == nullptr;
  }

  // The current row's values; views into the last payload.
  std::span<const Value> row() const { return values_; }
  // The first result's affected-row count, once done.
  std::uint64_t affected_rows() const { return affected_; }
  // Why the answer failed, after a step of kind failed.
  Error take_error() { return std::move(error_); }

 private:
  enum class Phase { answer, columns, columns_eof, rows, ended };

  // The rows of the current result go to the caller.
  bool handing_out() const { return mode_ == Mode::rows && results_ == 0; }
  Step on_answer(protocol::Bytes payload);
  Step on_ok(const protocol::Ok& ok);
  Step on_column(protocol::Bytes payload);
  Step on_columns_eof(protocol::Bytes payload);
  Step on_row(protocol::Bytes payload);
  Step on_rows_eof(protocol::Bytes payload);
  // After a result ends with `status`: the next one, or the end.
  Step after_result(std::uint16_t status);
  Step fail(Error e);

  Mode mode_ = Mode::drop;
  Phase phase_ = Phase::ended;
  std::uint64_t results_ = 0;  // results of this answer read to their end
  int infile_requests_ = 0;    // of the current result, each refused
  // Results with a refused request: the command fails once its answer has been read.
  std::uint64_t refused_results_ = 0;
  std::uint64_t columns_left_ = 0;
  std::uint64_t affected_ = 0;
  // While rows are handed out, one value per column.
  std::vector<Value> values_;
  Error error_;
};

}  // namespace mysql::detail
