// frames.cpp: packet framing over a growing receive buffer.
#include "protocol/frames.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "protocol/errors.h"

namespace mysql::protocol {

// Cuts received bytes into payloads using two offsets into buf_: the bytes from begin_ to end_
// have arrived and are not yet taken. space_general frees or makes room after end_ for a read,
// commit advances end_, and next_general advances begin_ past each packet it takes. A long payload
// gathers in joined_, with joining_ kept across calls until its last piece comes.
std::span<std::uint8_t> FrameDecoder::space_general() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
    if (buf_.size() > kKeptBuffer) Buffer(kReadBlock).swap(buf_);
  }
  if (buf_.size() - end_ < kMinReadRoom && begin_ > 0) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (buf_.size() - end_ < kMinReadRoom) {
    std::size_t grow = std::max(buf_.empty() ? kReadBlock : kPayloadGrowStep, buf_.size());
    const std::size_t pending = end_ - begin_;
    if (pending >= kHeaderSize) {
      // Never more than the packet in progress still needs, and room for one read.
      const std::size_t total =
          kHeaderSize + parse_header(std::span(buf_).subspan(begin_).first<kHeaderSize>()).length;
      // With 65536 bytes pending of a 100000-byte payload, 34468 are still due, so the buffer
      // grows by that and not by 65536.
      grow = std::min(grow, std::max(total > pending ? total - pending : 0, kMinReadRoom));
    }
    buf_.resize(buf_.size() + grow);
  }
  return std::span(buf_).subspan(end_);
}

std::expected<std::optional<Bytes>, Error> FrameDecoder::next_general(std::uint8_t& seq) {
  // The view returned last time pointed into joined_, so it is freed only now; peek_whole hands
  // out nothing until it is empty.
  if (!joining_ && !joined_.empty()) Buffer().swap(joined_);
  while (end_ - begin_ >= kHeaderSize) {
    const Header h = parse_header(std::span(buf_).subspan(begin_).first<kHeaderSize>());
    switch (fault(h, seq, joining_, joining_ ? joined_.size() : 0)) {
      case Fault::out_of_order:
        return std::unexpected(detail::protocol_error("packets out of order: expected sequence " +
                                                      std::to_string(seq) + ", got " +
                                                      std::to_string(h.seq)));
      case Fault::empty:
        return std::unexpected(detail::framing_error("malformed packet"));
      case Fault::over_cap:
        return std::unexpected(detail::protocol_error("packet larger than " +
                                                      std::to_string(max_payload_) + " bytes"));
      case Fault::none:
        break;
    }
    // begin_ and seq stay as they are, so the next call reads this same header again.
    if (end_ - begin_ - kHeaderSize < h.length) break;
    ++seq;
    const Bytes piece = Bytes(buf_).subspan(begin_ + kHeaderSize, h.length);
    begin_ += kHeaderSize + h.length;
    const bool last = fits_one_packet(h.length);
    if (!joining_ && last) return piece;
    joining_ = true;
    // The piece is copied because buf_ may be compacted or reallocated before the next one
    // arrives.
    joined_.insert(joined_.end(), piece.begin(), piece.end());
    if (last) {
      joining_ = false;
      return Bytes(joined_);
    }
  }
  return std::nullopt;
}

}  // namespace mysql::protocol
