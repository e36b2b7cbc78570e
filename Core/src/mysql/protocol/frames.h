// frames.h: cuts the server's byte stream into packet payloads. It is handed
// bytes as they arrive and never reads them itself, so framing can be checked
// from byte strings and every read can fill a large block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "mysql_types.h"
#include "protocol/protocol.h"

namespace mysql::protocol {

// Room offered for one read: the select's rows arrive in blocks of this much.
inline constexpr std::size_t kReadBlock = std::size_t{64} * 1024;
// A buffer grown past this for a large payload is given back once the
// payload has been handled.
inline constexpr std::size_t kKeptBuffer = 4 * kReadBlock;
// Below this much free room the buffer is compacted or grown before a read.
inline constexpr std::size_t kMinReadRoom = std::size_t{32} * 1024;

class FrameDecoder {
 public:
  explicit FrameDecoder(std::size_t max_payload = kMaxPayload) : max_payload_(max_payload) {}

  // Where the next bytes from the server go; never empty. Valid until the
  // next call of any member. The buffer grows by at most kPayloadGrowStep or
  // by what it already holds, so a header that lies about its length costs
  // only what has arrived.
  std::span<std::uint8_t> space() {
    // All handed out, as after every answer: the next read starts the buffer
    // afresh, inline when it keeps its size.
    if (begin_ == end_ && buf_.size() >= kMinReadRoom && buf_.size() <= kKeptBuffer) [[likely]] {
      begin_ = end_ = 0;
      return buf_;
    }
    return space_general();
  }
  // `n` bytes of the last space() have been filled.
  void commit(std::size_t n) { end_ += n; }

  // The next whole payload, or nullopt when the bytes so far hold none. The
  // pieces of a payload of 0xffffff bytes or more are joined. Each piece must
  // carry sequence id `seq`, which advances. A piece of length zero where a
  // payload starts is a failed read ("malformed packet"); a wrong sequence id,
  // or a payload over the cap, a protocol error. The view holds until the
  // next call of any member.
  std::expected<std::optional<Bytes>, Error> next(std::uint8_t& seq) {
    if (const auto p = next_whole(seq)) return p;
    return next_general(seq);
  }

  // The common case of next(), inline and with no error to carry: a whole
  // plain packet already in the buffer (of sequence `seq`, not empty, under
  // every cap) handed out straight from it. nullopt, with nothing taken, for
  // anything else: a packet still arriving, the pieces of a long one, every
  // fault.
  std::optional<Bytes> next_whole(std::uint8_t& seq) {
    const auto p = peek_whole(seq);
    if (p) take_whole(*p, seq);
    return p;
  }
  // What next_whole would hand out, left where it is: a reader that turns it
  // down leaves it to next() whole, with nothing taken.
  std::optional<Bytes> peek_whole(std::uint8_t seq) const {
    if (end_ - begin_ < kHeaderSize || !joined_.empty()) return std::nullopt;
    const std::uint8_t* const h = buf_.data() + begin_;
    const std::size_t length = h[0] | (h[1] << 8) | (h[2] << 16);
    if (h[3] != seq || length - 1 >= kMaxPacketPayload - 1 || length > max_payload_ ||
        end_ - begin_ - kHeaderSize < length) {
      return std::nullopt;
    }
    return Bytes(h + kHeaderSize, length);
  }
  // Takes the packet that peek_whole just gave.
  void take_whole(Bytes payload, std::uint8_t& seq) {
    ++seq;
    begin_ += kHeaderSize + payload.size();
  }

  // Bytes received and not yet handed out as a payload.
  std::size_t buffered() const { return end_ - begin_ + (joining_ ? joined_.size() : 0); }

 private:
  std::expected<std::optional<Bytes>, Error> next_general(std::uint8_t& seq);
  std::span<std::uint8_t> space_general();

  Buffer buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  Buffer joined_;  // the pieces so far of a payload of 0xffffff bytes or more
  bool joining_ = false;
  std::size_t max_payload_;
};

}  // namespace mysql::protocol
