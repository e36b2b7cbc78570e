// frames.h: cuts the server's byte stream into packet payloads. It is handed
// bytes as they arrive and never reads them itself, so framing can be checked
// from byte strings and every read can fill a large block.
#pragma once

#include <algorithm>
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
    const std::uint8_t* const p = buf_.data() + begin_;
    const Header h = parse_header(std::span<const std::uint8_t, kHeaderSize>(p, kHeaderSize));
    if (fault(h, seq, false, 0) != Fault::none || !fits_one_packet(h.length) ||
        end_ - begin_ - kHeaderSize < h.length) {
      return std::nullopt;
    }
    return Bytes(p + kHeaderSize, h.length);
  }
  // Takes the packet that peek_whole just gave.
  void take_whole(Bytes payload, std::uint8_t& seq) {
    ++seq;
    begin_ += kHeaderSize + payload.size();
  }

  // Bytes received and not yet handed out as a payload.
  std::size_t buffered() const { return end_ - begin_ + (joining_ ? joined_.size() : 0); }

 private:
  enum class Fault : std::uint8_t { none, out_of_order, empty, over_cap };
  // The one check of a piece's header, for next_whole and the general way
  // alike: its id is `seq`; it is empty only after a full piece (`joining`);
  // the payload's `joined` bytes before it and its own stay within the cap.
  Fault fault(const Header& h, std::uint8_t seq, bool joining, std::size_t joined) const {
    if (h.seq != seq) return Fault::out_of_order;
    if (h.length == 0 && !joining) return Fault::empty;
    if (h.length > max_payload_ - std::min(joined, max_payload_)) return Fault::over_cap;
    return Fault::none;
  }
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
