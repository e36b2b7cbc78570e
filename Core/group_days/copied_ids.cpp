// The copied ids' chunks: their look-up, and the re-encoding that every
// change but an append in place goes through.
#include "copied_ids.h"

#include <algorithm>
#include <cstring>

namespace group_days {

namespace {

// A chunk's ids and one more, or two chunks' and one more.
constexpr std::size_t kPairIds = 2 * CopiedIds::kMaxIdsInChunk + 1;

std::uint64_t gap_between(std::int64_t low, std::int64_t high) {
  return static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low);
}

}  // namespace

bool CopiedIds::chunk_contains(const Chunk& c, std::int64_t id) {
  if (id < c.first) return false;
  const std::uint64_t offset = gap_between(c.first, id);
  if (offset == 0) return true;
  if (c.kind == Kind::bitmap) {
    return offset <= kBitmapSpan && ((c.words[(offset - 1) >> 6] >> ((offset - 1) & 63)) & 1) != 0;
  }
  const unsigned width = c.width;
  std::size_t left = c.n - 1U;
  if (width == 0) return offset <= left;
  const std::size_t per = copiedids::kWidths.per_word[width];
  const std::uint64_t mask = (std::uint64_t{1} << width) - 1;
  std::uint64_t at = 0;
  std::size_t i = 0;
  const std::size_t mid_word = copiedids::kWidths.mid_word[width];
  if (c.mid != kNoMid && offset >= c.mid) {
    if (offset == c.mid) return true;
    at = c.mid;
    i = mid_word;
    left -= mid_word * per;
  }
  const auto& widths = copiedids::kWidths;
  if (widths.by_multiply[width]) {
    // A word's gaps at once, till the one that reaches the id; in it, two
    // gaps at once.
    const std::uint64_t lane = widths.lanes[width][0];
    const std::uint64_t factor = widths.factor[width];
    const unsigned top = widths.top[width];
    const std::uint64_t pair_mask = widths.top_mask[width];
    const unsigned wide = 2 * width;
    const auto lane_sum = [&](std::uint64_t lanes) {
      return static_cast<std::uint64_t>((static_cast<unsigned __int128>(lanes) * factor) >> top) &
             pair_mask;
    };
    for (; left > 0; ++i) {
      const std::size_t in = std::min(per, left);
      std::uint64_t word = c.words[i];
      std::uint64_t pairs = (word & lane) + ((word >> width) & lane);
      const std::uint64_t end = at + lane_sum(pairs) + in;
      if (end < offset) {
        at = end;
        left -= in;
        continue;
      }
      if (end == offset) return true;
      for (std::size_t j = 0; j + 2 <= in; j += 2, pairs >>= wide, word >>= wide) {
        const std::uint64_t two = at + (pairs & pair_mask) + 2;
        if (two == offset) return true;
        if (two > offset) break;
        at = two;
      }
      return at + (word & mask) + 1 == offset;
    }
    return false;
  }
  for (; left > 0; ++i) {
    const std::size_t in = std::min(per, left);
    std::uint64_t word = c.words[i];
    const std::uint64_t end = at + field_sum(word, width) + in;
    if (end < offset) {
      at = end;
      left -= in;
      continue;
    }
    for (std::size_t j = 0; j < in; ++j, word >>= width) {
      at += (word & mask) + 1;
      if (at >= offset) return at == offset;
    }
  }
  return false;
}

std::size_t CopiedIds::decode(const Chunk& c, std::int64_t* out) {
  out[0] = c.first;
  std::size_t k = 1;
  const auto first = static_cast<std::uint64_t>(c.first);
  if (c.kind == Kind::bitmap) {
    for (std::size_t i = 0; i < kWords; ++i) {
      for (std::uint64_t bits = c.words[i]; bits != 0; bits &= bits - 1) {
        const auto offset = 1 + i * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        out[k++] = static_cast<std::int64_t>(first + offset);
      }
    }
    return k;
  }
  const unsigned width = c.width;
  const std::size_t per = copiedids::kWidths.per_word[width];
  const std::uint64_t mask = width == 0 ? 0 : (std::uint64_t{1} << width) - 1;
  std::uint64_t at = first;
  for (std::size_t g = 0; g + 1 < c.n; ++g) {
    const std::uint64_t field = width == 0 ? 0 : (c.words[g / per] >> ((g % per) * width)) & mask;
    at += field + 1;
    out[k++] = static_cast<std::int64_t>(at);
  }
  return k;
}

std::size_t CopiedIds::encode(std::span<const std::int64_t> ids, Chunk& out) {
  const std::size_t m = ids.size();
  std::size_t as_bitmap = 1;
  while (as_bitmap < m && gap_between(ids[0], ids[as_bitmap]) <= kBitmapSpan) ++as_bitmap;
  unsigned width = 0;
  std::size_t as_gaps = 1;
  while (as_gaps < m) {
    const auto need =
        static_cast<unsigned>(std::bit_width(gap_between(ids[as_gaps - 1], ids[as_gaps]) - 1));
    const unsigned wider = std::max(width, need);
    if (as_gaps > gaps_for(wider)) break;
    width = wider;
    ++as_gaps;
  }
  out = Chunk{};
  out.first = ids[0];
  const auto first = static_cast<std::uint64_t>(ids[0]);
  if (as_bitmap >= as_gaps) {
    out.kind = Kind::bitmap;
    out.n = static_cast<std::uint16_t>(as_bitmap);
    for (std::size_t i = 1; i < as_bitmap; ++i) {
      const std::uint64_t bit = static_cast<std::uint64_t>(ids[i]) - first - 1;
      out.words[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    }
    return as_bitmap;
  }
  out.kind = Kind::gaps;
  out.width = static_cast<std::uint8_t>(width);
  out.n = static_cast<std::uint16_t>(as_gaps);
  const std::size_t per = copiedids::kWidths.per_word[width];
  const std::size_t mid = std::size_t{copiedids::kWidths.mid_word[width]} * per;
  for (std::size_t g = 0; width != 0 && g + 1 < as_gaps; ++g) {
    if (g == mid) out.mid = mid_of(gap_between(ids[0], ids[g]));
    out.words[g / per] |= (gap_between(ids[g], ids[g + 1]) - 1) << ((g % per) * width);
  }
  return as_gaps;
}

std::size_t CopiedIds::chunk_of(std::int64_t id) const {
  const auto above = std::upper_bound(chunks_.begin(), chunks_.end(), id,
                                      [](std::int64_t v, const Chunk& c) { return v < c.first; });
  return above == chunks_.begin() ? 0 : static_cast<std::size_t>(above - chunks_.begin()) - 1;
}

void CopiedIds::make_room(std::size_t more) {
  const std::size_t want = chunks_.size() + more;
  if (want <= chunks_.capacity()) return;
  // The reserve (a copy's too), then by an eighth: the room unused stays
  // small.
  const std::size_t cap = chunks_.capacity();
  const std::size_t grown = std::max(reserved_, cap + cap / 8);
  chunks_.reserve(std::max({want, grown, std::size_t{16}}));
}

std::size_t CopiedIds::rewrite(std::size_t from, std::size_t to,
                               std::span<const std::int64_t> ids) {
  // Encoded once into these when they suffice, as they nearly always do.
  std::array<Chunk, 4> made;
  Chunk spare;
  std::size_t need = 0;
  for (std::size_t at = 0; at < ids.size(); ++need) {
    at += encode(ids.subspan(at), need < made.size() ? made[need] : spare);
  }
  const std::size_t have = to - from;
  if (need > have) {
    make_room(need - have);
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(to), need - have, Chunk{});
  } else if (need < have) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(from + need),
                  chunks_.begin() + static_cast<std::ptrdiff_t>(to));
  }
  if (need <= made.size()) {
    std::copy_n(made.begin(), need, chunks_.begin() + static_cast<std::ptrdiff_t>(from));
    return need;
  }
  std::size_t at = 0;
  for (std::size_t k = 0; k < need; ++k) at += encode(ids.subspan(at), chunks_[from + k]);
  return need;
}

void CopiedIds::rewrite_one(std::size_t at, std::span<const std::int64_t> ids) {
  Chunk one;
  if (ids.empty()) {
    chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(at));
    return;
  }
  if (encode(ids, one) == ids.size()) {
    chunks_[at] = one;
    return;
  }
  // In halves, not a full chunk and a short one: late ids that fall in turn
  // into one place would otherwise leave a chunk of one id each.
  const std::size_t half = ids.size() / 2;
  const std::size_t written = rewrite(at, at + 1, ids.first(half));
  (void)rewrite(at + written, at + written, ids.subspan(half));
}

bool CopiedIds::may_join(std::size_t ids, std::uint64_t span, std::size_t other) {
  // In one chunk only as gaps, at most kMaxGaps of them, or as a bitmap.
  return ids + other <= kMaxGaps + 1 || span <= kBitmapSpan;
}

void CopiedIds::rewrite_joined(std::size_t at, std::span<std::int64_t> ids, std::size_t room) {
  // With the next or the previous chunk when both fit in one, so that short
  // chunks join.
  Chunk one;
  std::int64_t* const data = ids.data();
  const std::size_t n = ids.size();
  if (at + 1 < chunks_.size() && room - n >= chunks_[at + 1].n &&
      may_join(n, gap_between(n == 0 ? chunks_[at + 1].first : data[0], last_in(chunks_[at + 1])),
               chunks_[at + 1].n)) {
    const std::span<const std::int64_t> both(data, n + decode(chunks_[at + 1], data + n));
    if (encode(both, one) == both.size()) {
      chunks_[at] = one;
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(at + 1));
      return;
    }
  }
  if (at > 0 && room - n >= chunks_[at - 1].n &&
      may_join(n, gap_between(chunks_[at - 1].first, n == 0 ? chunks_[at - 1].first : data[n - 1]),
               chunks_[at - 1].n)) {
    const std::size_t before = chunks_[at - 1].n;
    std::memmove(data + before, data, n * sizeof(std::int64_t));
    (void)decode(chunks_[at - 1], data);
    const std::span<const std::int64_t> both(data, before + n);
    if (encode(both, one) == both.size()) {
      chunks_[at - 1] = one;
      chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(at));
      return;
    }
    std::memmove(data, data + before, n * sizeof(std::int64_t));
  }
  rewrite_one(at, std::span(data, n));
}

std::int64_t CopiedIds::last_in(const Chunk& c) {
  const auto first = static_cast<std::uint64_t>(c.first);
  if (c.kind == Kind::bitmap) {
    for (std::size_t i = kWords; i-- > 0;) {
      if (c.words[i] != 0) {
        return static_cast<std::int64_t>(first + 1 + i * 64 + 63 -
                                         static_cast<std::uint64_t>(std::countl_zero(c.words[i])));
      }
    }
    return c.first;
  }
  std::uint64_t sum = c.n - 1U;
  for (std::size_t i = 0; c.width != 0 && i < kWords; ++i) sum += field_sum(c.words[i], c.width);
  return static_cast<std::int64_t>(first + sum);
}

void CopiedIds::start_chunk(std::int64_t id) {
  make_room(1);
  Chunk c;
  c.first = id;
  c.n = 1;
  chunks_.push_back(c);
  last_ = id;
}

void CopiedIds::add_elsewhere(std::int64_t id) {
  if (chunks_.empty()) {
    start_chunk(id);
    return;
  }
  std::array<std::int64_t, kPairIds> ids;
  if (id > last_) {
    const std::size_t back = chunks_.size() - 1;
    const Chunk& full = chunks_[back];
    if (full.n > kMaxGaps || (full.kind == Kind::gaps && full.n - 1U == gaps_for(full.width) &&
                              std::bit_width(gap_between(last_, id) - 1) <= full.width)) {
      // Full, and as good as encoded again: the id starts the next chunk.
      start_chunk(id);
      return;
    }
    const std::size_t n = decode(chunks_[back], ids.data());
    ids[n] = id;
    rewrite(back, back + 1, std::span(ids.data(), n + 1));
    last_ = id;
    return;
  }
  // A late row's id, below the newest.
  const std::size_t at = chunk_of(id);
  if (chunk_contains(chunks_[at], id)) return;
  const std::size_t n = decode(chunks_[at], ids.data());
  std::int64_t* const pos = std::upper_bound(ids.data(), ids.data() + n, id);
  std::memmove(pos + 1, pos, static_cast<std::size_t>(ids.data() + n - pos) * sizeof(std::int64_t));
  *pos = id;
  rewrite_joined(at, std::span(ids.data(), n + 1), ids.size());
}

void CopiedIds::add_from(const CopiedIds& other) {
  if (&other == this) return;
  std::array<std::int64_t, kMaxIdsInChunk> ids;
  for (const Chunk& c : other.chunks_) {
    const std::size_t n = decode(c, ids.data());
    for (std::size_t i = 0; i < n; ++i) add(ids[i]);
  }
}

void CopiedIds::remove(std::int64_t id) {
  if (chunks_.empty()) return;
  const std::size_t at = chunk_of(id);
  if (!chunk_contains(chunks_[at], id)) return;
  std::array<std::int64_t, kPairIds> ids;
  const std::size_t n = decode(chunks_[at], ids.data());
  std::int64_t* const pos = std::lower_bound(ids.data(), ids.data() + n, id);
  std::memmove(pos, pos + 1,
               static_cast<std::size_t>(ids.data() + n - pos - 1) * sizeof(std::int64_t));
  rewrite_joined(at, std::span(ids.data(), n - 1), ids.size());
  if (id == last_ && !chunks_.empty()) last_ = last_in(chunks_.back());
}

void CopiedIds::drop_through(std::int64_t floor) {
  if (chunks_.empty()) return;
  if (floor >= last_) {
    chunks_.clear();
    return;
  }
  const auto above = std::upper_bound(chunks_.begin(), chunks_.end(), floor,
                                      [](std::int64_t v, const Chunk& c) { return v < c.first; });
  const auto k = static_cast<std::size_t>(above - chunks_.begin());
  if (k == 0) return;
  // Chunk k - 1 holds floor's neighbours; the chunks before it go whole.
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(k - 1));
  std::array<std::int64_t, kPairIds> ids;
  const std::size_t n = decode(chunks_[0], ids.data());
  std::int64_t* const keep = std::upper_bound(ids.data(), ids.data() + n, floor);
  const auto kept = static_cast<std::size_t>(ids.data() + n - keep);
  std::memmove(ids.data(), keep, kept * sizeof(std::int64_t));
  rewrite_joined(0, std::span(ids.data(), kept), ids.size());
}

void CopiedIds::clear() { chunks_.clear(); }

std::size_t CopiedIds::count() const {
  std::size_t n = 0;
  for (const Chunk& c : chunks_) n += c.n;
  return n;
}

}  // namespace group_days
