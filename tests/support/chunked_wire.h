// chunked_wire.h: a server's byte stream handed to a FrameDecoder in pieces
// of at most `chunk` bytes, as reads from a socket would hand it over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <optional>
#include <span>

#include "protocol/frames.h"

namespace gdtest {

class ChunkedWire {
 public:
  ChunkedWire(mysql::protocol::FrameDecoder& decoder, mysql::protocol::Bytes wire,
              std::size_t chunk)
      : decoder_(decoder), wire_(wire), chunk_(chunk) {}

  // The decoder's next answer: a payload or its error; nullopt once every
  // byte has been handed over and no whole payload is left.
  std::expected<std::optional<mysql::protocol::Bytes>, mysql::Error> next(std::uint8_t& seq) {
    while (true) {
      // What peek_whole shows must be what next hands out, and nothing else.
      const auto peeked = decoder_.peek_whole(seq);
      auto r = decoder_.next(seq);
      if (peeked) {
        const mysql::protocol::Bytes got =
            r ? r->value_or(mysql::protocol::Bytes{}) : peeked->first(0);
        if (got.data() != peeked->data() || got.size() != peeked->size()) std::abort();
      }
      if (!r || r->has_value()) return r;
      if (pos_ == wire_.size()) return std::nullopt;
      const std::span<std::uint8_t> room = decoder_.space();
      // A decoder that waits for bytes but has no room for them would hang
      // the connection's read loop.
      if (room.empty()) std::abort();
      const std::size_t n = std::min({chunk_, room.size(), wire_.size() - pos_});
      std::memcpy(room.data(), wire_.data() + pos_, n);
      decoder_.commit(n);
      pos_ += n;
    }
  }

 private:
  mysql::protocol::FrameDecoder& decoder_;
  mysql::protocol::Bytes wire_;
  std::size_t chunk_;
  std::size_t pos_ = 0;
};

}  // namespace gdtest
