// step.h: what a state machine fed the server's packets asks of the
// connection that drives it. The reason for a failed step stays with the
// machine, so that a step, one per row, carries no error.
#pragma once

#include "protocol/protocol.h"

namespace mysql::detail {

struct Step {
  enum class Kind {
    read,         // read the next packet
    write,        // write `packet` (continuing the sequence), then read
    start_tls,    // write `packet`, start TLS on the stream, then ask the
                  // machine's on_tls() for the next step
    rows_follow,  // the first result's columns are read; its rows come next
    row,          // the machine's row() holds the next row of the first result
    done,         // the exchange ended in good order
    failed,       // the machine's take_error() says why; nothing more is sent
  };
  Kind kind = Kind::read;
  protocol::Bytes packet;  // kind write: valid until the next call
};

}  // namespace mysql::detail
