// Fuzz entry: the client reading answers from an arbitrary server byte
// stream, through the packet framing and the result reader, as its
// connection does: one command after another on the same stream until an
// answer breaks the connection. What the client sends is taken as read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <span>

#include "chunked_wire.h"
#include "client/policy.h"
#include "protocol/frames.h"
#include "sansio/result.h"

namespace {

namespace p = mysql::protocol;
using mysql::detail::ResultReader;
using Kind = mysql::detail::Step::Kind;

bool inside(p::Bytes payload, std::string_view v) {
  const auto* b = reinterpret_cast<const char*>(payload.data());
  return v.empty() || (v.data() >= b && v.data() + v.size() <= b + payload.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The server's bytes, in pieces of a size the input chooses.
  p::FrameDecoder decoder;
  gdtest::ChunkedWire wire(decoder, p::Bytes(data, size), 1 + (size > 0 ? data[0] : 0));
  ResultReader reader;
  constexpr ResultReader::Mode kModes[] = {ResultReader::Mode::rows, ResultReader::Mode::drop,
                                           ResultReader::Mode::no_rows};
  for (std::size_t command = 0;; ++command) {
    // The command went out as packet 0; the answer starts at 1.
    std::uint8_t seq = 1;
    const ResultReader::Mode mode = kModes[command % 3];
    reader.start(mode);
    bool rows_follow = false;
    for (bool first = true;; first = false) {
      // Input used up, or framing that failed: the connection would be over.
      const auto payload = wire.next(seq).value_or(std::nullopt);
      if (!payload) return 0;
      // A statement's first packet is offered to the plain OK read first, as
      // the connection does; what it takes, on_packet must end with too.
      if (first && mode == ResultReader::Mode::drop) {
        ResultReader general = reader;
        if (reader.take_plain_ok(*payload)) {
          if (general.on_packet(*payload).kind != Kind::done ||
              general.affected_rows() != reader.affected_rows()) {
            std::abort();
          }
          break;
        }
      }
      const mysql::detail::Step step = reader.on_packet(*payload);
      if (step.kind == Kind::write) {
        if (!step.packet.empty()) std::abort();  // only ever an empty file
        ++seq;
        continue;
      }
      if (step.kind == Kind::rows_follow) {
        if (mode != ResultReader::Mode::rows || rows_follow) std::abort();
        rows_follow = true;
      }
      if (step.kind == Kind::row) {
        if (!rows_follow) std::abort();
        for (const mysql::Value& v : reader.row()) {
          if (v && !inside(*payload, *v)) std::abort();
        }
      }
      if (step.kind == Kind::done) break;
      if (step.kind == Kind::failed) {
        if (mysql::detail::breaks_connection(reader.take_error())) return 0;
        break;
      }
    }
  }
}
