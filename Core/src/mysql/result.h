// result.h: the server's answer to one command as a state machine. It is fed
// the answer's packets one by one and says what to do next: read, send, hand
// out a row, or stop. No socket, no clock, no log, so every answer the
// server can give is checked from bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "mysql_types.h"
#include "protocol.h"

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

  struct Step {
    enum class Kind {
      read,         // read the next packet
      send,         // write `packet` (continuing the sequence), then read
      rows_follow,  // the first result's columns are read; its rows come next
      row,          // row() holds the next row of the first result
      done,         // the whole answer has been read in good order
      failed,       // `error` says why; the answer has ended
    };
    Kind kind = Kind::read;
    protocol::Bytes packet;  // kind send
    Error error;             // kind failed
  };

  // Begins the answer to a command just sent.
  void start(Mode mode);
  // The payload of the answer's next packet.
  Step on_packet(protocol::Bytes payload);

  // The current row's values; views into the last payload.
  std::span<const Value> row() const { return values_; }
  // The first result's affected-row count, once done.
  std::uint64_t affected_rows() const { return affected_; }

 private:
  enum class Phase { answer, columns, columns_eof, rows, ended };

  Step on_answer(protocol::Bytes payload);
  Step on_column(protocol::Bytes payload);
  Step on_columns_eof(protocol::Bytes payload);
  Step on_row(protocol::Bytes payload);
  // After a result ends with `status`: the next one, or the end.
  Step after_result(std::uint16_t status);
  Step fail(Error e);

  Mode mode_ = Mode::drop;
  Phase phase_ = Phase::ended;
  bool first_ = true;         // still in the command's first result
  bool handing_out_ = false;  // the rows of this result go to the caller
  int infile_requests_ = 0;
  bool refused_ = false;      // this answer's LOCAL INFILE request was refused
  bool any_refused_ = false;  // the command fails once its answer has been read
  std::uint64_t columns_left_ = 0;
  std::size_t columns_ = 0;
  std::uint64_t affected_ = 0;
  std::vector<Value> values_;
};

}  // namespace mysql::detail
