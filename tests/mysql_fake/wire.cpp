// wire.cpp — the client's packets read by the fake server.
#include "wire.h"

namespace fake {
namespace {

// Checked little-endian reads over a payload; `ok` turns false on overrun.
struct Reader {
  View in;
  std::size_t pos = 0;
  bool ok = true;

  std::uint64_t uint(std::size_t n) {
    if (in.size() - pos < n) {
      ok = false;
      pos = in.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{in[pos + i]} << (8 * i);
    pos += n;
    return v;
  }
  Bytes take(std::size_t n) {
    if (in.size() - pos < n) {
      ok = false;
      pos = in.size();
      return {};
    }
    Bytes out(in.begin() + static_cast<std::ptrdiff_t>(pos),
              in.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return out;
  }
  std::string nul_text() {
    for (std::size_t i = pos; i < in.size(); ++i) {
      if (in[i] != 0) continue;
      std::string s(reinterpret_cast<const char*>(in.data()) + pos, i - pos);
      pos = i + 1;
      return s;
    }
    ok = false;
    pos = in.size();
    return {};
  }
  std::uint64_t lenenc() {
    auto first = uint(1);
    if (first < 0xfb) return first;
    if (first == 0xfc) return uint(2);
    if (first == 0xfd) return uint(3);
    if (first == 0xfe) return uint(8);
    ok = false;
    return 0;
  }
  bool at_end() const { return pos == in.size(); }
};

}  // namespace

bool contains(View haystack, std::string_view needle) {
  if (needle.empty()) return true;
  auto text = as_text(haystack);
  return text.find(needle) != std::string::npos;
}

Bytes com_query(std::string_view sql) {
  Bytes out = as_bytes(sql);
  out.insert(out.begin(), 0x03);
  return out;
}

// caps<4>, max packet<4>, charset<1>, filler[23], user<NUL>, auth response
// (lenenc, or length<1> with secure connection, else NUL-ended), database<NUL>
// with connect-with-db, plugin<NUL> with plugin auth, attributes with
// connect attrs (taken as the rest).
std::expected<HandshakeResponse, std::string> parse_handshake_response(View payload) {
  Reader in{payload};
  HandshakeResponse r;
  r.caps = static_cast<std::uint32_t>(in.uint(4));
  r.max_packet = static_cast<std::uint32_t>(in.uint(4));
  r.charset = static_cast<std::uint8_t>(in.uint(1));
  auto filler = in.take(23);
  r.filler_zero = in.ok;
  for (auto b : filler) r.filler_zero = r.filler_zero && b == 0;
  r.user = in.nul_text();
  if ((r.caps & kPluginAuthLenencData) != 0) {
    r.auth = in.take(in.lenenc());
  } else if ((r.caps & kSecureConnection) != 0) {
    r.auth = in.take(in.uint(1));
  } else {
    r.auth = as_bytes(in.nul_text());
  }
  if ((r.caps & kConnectWithDb) != 0) r.database = in.nul_text();
  if ((r.caps & kPluginAuth) != 0) r.plugin = in.nul_text();
  if ((r.caps & kConnectAttrs) != 0) in.pos = payload.size();
  if (!in.ok) return std::unexpected("handshake response cut short: " + hex(payload));
  if (!in.at_end()) return std::unexpected("handshake response has extra bytes: " + hex(payload));
  return r;
}

}  // namespace fake
