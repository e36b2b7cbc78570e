// The ids copied within the look-back's reach, for the look-back's re-read
// rows to be told from new ones. Pure bookkeeping: no I/O, no clock.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace group_days {

// Chunks of copied ids reserved once (128 bytes each, address space touched
// only as it fills): about 260,000 rows 64 ids apart, or 1.8 million ids in
// order, cost no allocation.
inline constexpr std::size_t kReservedIdChunks = std::size_t{1} << 11;

namespace copiedids {

inline constexpr std::size_t kWords = 14;     // a chunk's words of ids
inline constexpr std::size_t kMaxGaps = 128;  // of packed gaps in a chunk

// What packed gaps of each width take.
struct Widths {
  std::array<std::uint8_t, 65> per_word{};  // fields of a width in one word
  // The word a chunk's second half starts at.
  std::array<std::uint8_t, 65> mid_word{};
  // Masks that add a word's fields pairwise: step s joins lanes of
  // width << s bits.
  std::array<std::array<std::uint64_t, 6>, 64> lanes{};
  std::array<std::uint8_t, 64> steps{};
  // Where the fields are wide enough that after one pairwise step a
  // multiplication adds all lanes into one of the product: its factor, that
  // lane's place and its mask.
  std::array<bool, 64> by_multiply{};
  std::array<std::uint64_t, 64> factor{};
  std::array<std::uint8_t, 64> top{};
  std::array<std::uint64_t, 64> top_mask{};
};

constexpr Widths make_widths() {
  Widths w;
  w.per_word[0] = 64;
  for (unsigned width = 1; width <= 64; ++width) {
    w.per_word[width] = static_cast<std::uint8_t>(64 / width);
    const std::size_t gaps = width == 64 ? 1 : std::min(kMaxGaps, kWords * (64 / width));
    const std::size_t words = (gaps + 64 / width - 1) / (64 / width);
    w.mid_word[width] = static_cast<std::uint8_t>(words / 2);
  }
  for (unsigned width = 1; width < 64; ++width) {
    unsigned lanes = 64 / width;
    unsigned lane = width;
    unsigned s = 0;
    while (lanes > 1) {
      std::uint64_t mask = 0;
      const std::uint64_t ones = (std::uint64_t{1} << lane) - 1;
      for (unsigned at = 0; at < 64; at += 2 * lane) mask |= ones << at;
      w.lanes[width][s] = mask;
      lanes = (lanes + 1) / 2;
      lane *= 2;
      ++s;
    }
    w.steps[width] = static_cast<std::uint8_t>(s);
    // After the first step: ceil(fields / 2) lanes of 2 * width bits, and
    // the product's lane pairs - 1 their sum when no lane's sum carries.
    const unsigned pairs = (64 / width + 1) / 2;
    const unsigned wide = 2 * width;
    const std::uint64_t most = (64 / width) * ((std::uint64_t{1} << width) - 1);
    if (pairs < 2 || most >= (std::uint64_t{1} << wide)) continue;
    std::uint64_t factor = 0;
    for (unsigned j = 0; j < pairs; ++j) factor |= std::uint64_t{1} << (j * wide);
    w.by_multiply[width] = true;
    w.factor[width] = factor;
    w.top[width] = static_cast<std::uint8_t>((pairs - 1) * wide);
    w.top_mask[width] = (std::uint64_t{1} << wide) - 1;
  }
  return w;
}

inline constexpr Widths kWidths = make_widths();

}  // namespace copiedids

// Ascending runs of ids in chunks of 128 bytes, each either a bitmap of the
// 896 ids after its first, or the gaps between its ids (at most 129) packed
// in as few bits as its widest gap needs. Rows of one source among others'
// thus cost about their gap's bits each, and a dense range 1 bit per id.
class CopiedIds {
 public:
  // Room for `reserved_chunks` is taken at the first id, not before.
  explicit CopiedIds(std::size_t reserved_chunks = kReservedIdChunks)
      : reserved_(reserved_chunks) {}

  bool contains(std::int64_t id) const;
  void add(std::int64_t id) {
    // A new row's id, above all others: most often into the last chunk.
    if (!chunks_.empty() && id > last_ && append(chunks_.back(), last_, id)) [[likely]] {
      last_ = id;
      return;
    }
    add_elsewhere(id);
  }
  // Adds every id of `other`.
  void add_from(const CopiedIds& other);
  void remove(std::int64_t id);
  // Forgets every id at or below `floor`.
  void drop_through(std::int64_t floor);
  // Forgets every id and keeps the room.
  void clear();
  // Ids kept.
  std::size_t count() const;
  // The room held: every chunk reserved, used or not, and the object.
  std::size_t bytes_held() const { return sizeof(*this) + chunks_.capacity() * sizeof(Chunk); }

  static constexpr std::size_t kWords = copiedids::kWords;
  static constexpr std::uint64_t kBitmapSpan = kWords * 64;  // ids after the first
  static constexpr std::size_t kMaxGaps = copiedids::kMaxGaps;
  static constexpr std::size_t kMaxIdsInChunk = 1 + kBitmapSpan;

 private:
  enum class Kind : std::uint8_t { bitmap, gaps };
  static constexpr std::uint32_t kNoMid = 0xFFFFFFFF;
  struct Chunk {
    std::int64_t first = 0;  // its lowest id
    std::uint16_t n = 0;     // its ids, the first included
    Kind kind = Kind::bitmap;
    // Of gaps: the bits of each gap less 1, the fields of a word from its
    // low end, none across two words, the bits above the last field 0.
    std::uint8_t width = 0;
    // Of gaps: the offset from the first of the id the gaps of the words
    // before mid_word end at, when they reach it and it fits, for a look-up
    // to start there.
    std::uint32_t mid = kNoMid;
    std::array<std::uint64_t, kWords> words{};
  };
  static_assert(sizeof(Chunk) == 128);

  // Gaps a chunk of `width` holds.
  static constexpr std::size_t gaps_for(unsigned width) {
    if (width == 0) return kMaxGaps;
    if (width > 63) return 0;
    const std::size_t room = kWords * copiedids::kWidths.per_word[width];
    return room < kMaxGaps ? room : kMaxGaps;
  }
  // The sum of a word's fields of `width`.
  static std::uint64_t field_sum(std::uint64_t word, unsigned width) {
    const auto& w = copiedids::kWidths;
    const auto& lanes = w.lanes[width];
    if (w.by_multiply[width]) {
      const std::uint64_t pairs = (word & lanes[0]) + ((word >> width) & lanes[0]);
      const unsigned __int128 product = static_cast<unsigned __int128>(pairs) * w.factor[width];
      return static_cast<std::uint64_t>(product >> w.top[width]) & w.top_mask[width];
    }
    unsigned shift = width;
    for (unsigned s = 0; s < copiedids::kWidths.steps[width]; ++s, shift <<= 1) {
      word = (word & lanes[s]) + ((word >> shift) & lanes[s]);
    }
    return word;
  }
  static std::uint32_t mid_of(std::uint64_t offset) {
    return offset < kNoMid ? static_cast<std::uint32_t>(offset) : kNoMid;
  }
  static bool chunk_contains(const Chunk& c, std::int64_t id);
  // `id`, above the chunk's ids (the highest `last`), added in place when it
  // fits as the chunk is encoded.
  static bool append(Chunk& c, std::int64_t last, std::int64_t id) {
    const std::uint64_t offset =
        static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(c.first);
    if (c.kind == Kind::bitmap) {
      if (offset > kBitmapSpan) return false;
      c.words[(offset - 1) >> 6] |= std::uint64_t{1} << ((offset - 1) & 63);
    } else {
      const std::uint64_t gap = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(last);
      const std::size_t k = c.n - 1U;
      if (std::bit_width(gap - 1) > c.width || k >= gaps_for(c.width)) return false;
      const unsigned per = copiedids::kWidths.per_word[c.width];
      if (k == std::size_t{copiedids::kWidths.mid_word[c.width]} * per)
        c.mid = mid_of(offset - gap);
      c.words[k / per] |= (gap - 1) << ((k % per) * c.width);
    }
    ++c.n;
    return true;
  }
  // The chunk's ids, ascending, into `out`; their count.
  static std::size_t decode(const Chunk& c, std::int64_t* out);
  // As many of `ids` (ascending, at least one) as one chunk holds, into
  // `out`; their count.
  static std::size_t encode(std::span<const std::int64_t> ids, Chunk& out);

  // The highest of the chunk's ids.
  static std::int64_t last_in(const Chunk& c);
  void add_elsewhere(std::int64_t id);
  // A new last chunk that holds `id` alone, above every other.
  void start_chunk(std::int64_t id);
  // Room for `more` chunks besides those kept.
  void make_room(std::size_t more);
  // Chunks [from, to) replaced by `ids` (ascending, between their
  // neighbours'), each chunk as full as it goes; the chunks written.
  std::size_t rewrite(std::size_t from, std::size_t to, std::span<const std::int64_t> ids);
  // Chunk `at` replaced by `ids`, in two halves if they do not fit in one.
  void rewrite_one(std::size_t at, std::span<const std::int64_t> ids);
  // Whether `ids` ids and a neighbour's `other`, over `span`, may fit in one
  // chunk.
  static bool may_join(std::size_t ids, std::uint64_t span, std::size_t other);
  // The same, or joined with the next or the previous chunk when both fit
  // in one. `ids` lies at the start of an array of `room`.
  void rewrite_joined(std::size_t at, std::span<std::int64_t> ids, std::size_t room);
  // The last chunk with its first id at or below `id`, else the first.
  std::size_t chunk_of(std::int64_t id) const;

  // Ascending by first id, none empty, each one's ids below the next one's.
  std::vector<Chunk> chunks_;
  std::int64_t last_ = 0;  // the highest id kept, when any is
  std::size_t reserved_;
};

inline bool CopiedIds::contains(std::int64_t id) const {
  // A lower bound whose steps are conditional moves, not branches: each
  // re-read row asks, and where its id falls is anybody's guess.
  if (chunks_.empty()) return false;
  const Chunk* base = chunks_.data();
  std::size_t n = chunks_.size();
  while (n > 1) {
    const std::size_t half = n / 2;
    base = base[half].first <= id ? base + half : base;
    n -= half;
  }
  return chunk_contains(*base, id);
}

}  // namespace group_days
