// Zone files (TZif, RFC 8536, versions 1 to 4): checked whole, read into a Zone.
#include "tzif.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "zone_rule.h"

namespace localdate {
namespace {

// Big-endian reads over the file; a read past the end clears `ok`.
struct Bytes {
  std::span<const unsigned char> b;
  std::size_t pos = 0;
  bool ok = true;

  // pos never passes the end, because skip and be compare with left() before they move it; so this
  // subtraction cannot wrap.
  std::size_t left() const { return b.size() - pos; }
  bool skip(std::uint64_t n) {
    if (!ok || n > left()) return ok = false;
    pos += static_cast<std::size_t>(n);
    return true;
  }
  std::uint64_t be(int width) {
    // A failure sticks: each later read returns 0 and moves nothing, so a caller can read several
    // fields and test `ok` once afterwards.
    if (!ok || static_cast<std::size_t>(width) > left()) {
      ok = false;
      return 0;
    }
    std::uint64_t v = 0;
    for (int i = 0; i < width; ++i) v = (v << 8) | b[pos++];
    return v;
  }
  std::uint8_t u8() { return static_cast<std::uint8_t>(be(1)); }
};

struct Header {
  char version = 0;
  std::uint32_t isut = 0, isstd = 0, leap = 0, time = 0, type = 0, chars = 0;
};

// "TZif", version, 15 reserved bytes, six 32-bit counts.
std::optional<Header> header(Bytes& in) {
  Header h;
  if (in.be(4) != 0x545a6966) return std::nullopt;  // "TZif"
  h.version = static_cast<char>(in.u8());
  in.skip(15);
  h.isut = static_cast<std::uint32_t>(in.be(4));
  h.isstd = static_cast<std::uint32_t>(in.be(4));
  h.leap = static_cast<std::uint32_t>(in.be(4));
  h.time = static_cast<std::uint32_t>(in.be(4));
  h.type = static_cast<std::uint32_t>(in.be(4));
  h.chars = static_cast<std::uint32_t>(in.be(4));
  // Version 1 files carry a zero byte here, not the digit '1', which is refused.
  if (!in.ok || (h.version != 0 && h.version < '2')) return std::nullopt;
  // At least one type is required because type 0 also covers the time before the first transition.
  if (h.type == 0 || h.chars == 0) return std::nullopt;
  if ((h.isut != 0 && h.isut != h.type) || (h.isstd != 0 && h.isstd != h.type)) {
    return std::nullopt;
  }
  return h;
}

// The byte count of a data block, in 64 bits because the 32-bit counts could overflow once
// multiplied. A transition takes its time plus a one-byte index, a type six bytes, a leap record
// its time plus four. Two transitions, one type and four characters at width 8 make 18 + 6 + 4 =
// 28.
std::uint64_t block_size(const Header& h, int time_width) {
  const auto w = static_cast<std::uint64_t>(time_width);
  return std::uint64_t{h.time} * (w + 1) + std::uint64_t{h.type} * 6 + h.chars +
         std::uint64_t{h.leap} * (w + 4) + h.isstd + h.isut;
}

// The data block after `h`: transitions, their types, the types, the
// abbreviations, leap seconds and the two indicator arrays.
std::optional<Zone> block(Bytes& in, const Header& h, int time_width) {
  // Must come before the resize: a forged or damaged count could otherwise demand billions of
  // entries for a tiny file.
  if (block_size(h, time_width) > in.left()) return std::nullopt;
  Zone z;
  z.transitions.resize(h.time);
  for (std::size_t i = 0; i < z.transitions.size(); ++i) {
    const std::uint64_t raw = in.be(time_width);
    // The 32-bit form goes through int32_t to keep its sign: 0xffffffff is one second before 1970,
    // not a time in 2106.
    const std::int64_t t = time_width == 4 ? std::int64_t{static_cast<std::int32_t>(raw)}
                                           : static_cast<std::int64_t>(raw);
    // type_at finds the transition by binary search, which needs this strict order.
    if (i > 0 && t <= z.transitions[i - 1].at) return std::nullopt;
    z.transitions[i].at = t;
  }
  for (Zone::Transition& tr : z.transitions) {
    tr.type = in.u8();
    if (tr.type >= h.type) return std::nullopt;
  }
  z.types.reserve(h.type);
  for (std::uint32_t i = 0; i < h.type; ++i) {
    const auto offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.be(4)));
    const std::uint8_t isdst = in.u8();
    const std::uint8_t name = in.u8();
    // The abbreviation index is checked but not stored, as Zone has no names; the text itself is
    // skipped below.
    if (offset == INT32_MIN || isdst > 1 || name >= h.chars) return std::nullopt;
    z.types.push_back({offset, isdst == 1});
  }
  in.skip(h.chars);
  // Leap seconds: ascending times, each correction one second from the last.
  std::int64_t last_at = 0;
  std::int64_t last_corr = 0;
  for (std::uint32_t i = 0; i < h.leap; ++i) {
    const std::uint64_t raw = in.be(time_width);
    const std::int64_t at = time_width == 4 ? std::int64_t{static_cast<std::int32_t>(raw)}
                                            : static_cast<std::int64_t>(raw);
    const std::int64_t corr = static_cast<std::int32_t>(static_cast<std::uint32_t>(in.be(4)));
    // The first record has no predecessor, so any correction passes there. After a correction of
    // 27, only 26 or 28 is accepted.
    if (i > 0 && (at <= last_at || (corr != last_corr + 1 && corr != last_corr - 1))) {
      return std::nullopt;
    }
    last_at = at;
    last_corr = corr;
  }
  for (std::uint32_t i = 0; i < h.isstd + h.isut; ++i) {
    if (in.u8() > 1) return std::nullopt;
  }
  if (!in.ok) return std::nullopt;
  return z;
}

}  // namespace

std::optional<Zone> parse_zone_file(std::span<const unsigned char> bytes) {
  Bytes in{bytes};
  auto h1 = header(in);
  if (!h1) return std::nullopt;
  // This form has no footer, so the zone gets no rule and its last transition's type stays in
  // force.
  if (h1->version == 0) return block(in, *h1, 4);
  // Version 2+: skip the 32-bit block, use the 64-bit one and the footer.
  if (!in.skip(block_size(*h1, 4))) return std::nullopt;
  // The second header has counts of its own, and these size the 64-bit block; the first header's
  // counts served only to step over the 32-bit one.
  auto h2 = header(in);
  if (!h2) return std::nullopt;
  auto z = block(in, *h2, 8);
  if (!z) return std::nullopt;
  // The footer is a rule between two newlines. At the end of the data u8() gives 0, so a missing
  // footer fails here too.
  if (in.u8() != '\n' || !in.ok) return std::nullopt;
  const std::string_view rest(reinterpret_cast<const char*>(bytes.data()) + in.pos, in.left());
  const std::size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return std::nullopt;
  // An empty footer is valid and leaves the rule unset. A rule that does not parse rejects the
  // whole zone, so zone_for_tz goes on to its next directory, or to UTC.
  if (nl > 0) {
    z->rule = parse_zone_rule(rest.substr(0, nl));
    if (!z->rule) return std::nullopt;
  }
  return z;
}

}  // namespace localdate
