// Server packets by their documented layouts.
#include "server_packets.h"

namespace gdtest::packets {
namespace {

// Builds the payloads of MySQL server packets by appending to a byte vector. put_le carries the
// fixed-width and length-encoded numbers, put_text the plain, NUL-ended and length-prefixed
// strings. Each packet function appends its fields in wire order, so the order of its calls is the
// layout and moving one changes the packet. Strings go in unchecked, and result_head returns a
// list with one payload per packet.
void put_text(Bytes& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

void put_nul_text(Bytes& out, std::string_view s) {
  put_text(out, s);
  out.push_back(0);
}

void put_lenenc_text(Bytes& out, std::string_view s) {
  put_lenenc(out, s.size());
  put_text(out, s);
}

// Lowest byte first: 300 in two bytes gives 2c 01. `bytes` may be 8 at most, the width of `v`.
void put_le(Bytes& out, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string as_text(View bytes) { return {bytes.begin(), bytes.end()}; }

Bytes as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

std::string hex(View bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    if (!out.empty()) out += ' ';
    // High half first, so 0x0a becomes "0a".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xf];
  }
  return out;
}

void put_u16(Bytes& out, std::uint16_t v) { put_le(out, v, 2); }

void put_u32(Bytes& out, std::uint32_t v) { put_le(out, v, 4); }

// Below 0xfb the byte itself; else 0xfc, 0xfd or 0xfe and 2, 3 or 8 bytes.
void put_lenenc(Bytes& out, std::uint64_t n) {
  // 250 is the single byte fa, while 251 becomes fc fb 00 and 65536 becomes fd 00 00 01. A lone
  // 0xfb has to stay free, because row() writes it for NULL.
  if (n < 0xfb) {
    out.push_back(static_cast<std::uint8_t>(n));
  } else if (n <= 0xffff) {
    out.push_back(0xfc);
    put_le(out, n, 2);
  } else if (n <= 0xffffff) {
    out.push_back(0xfd);
    put_le(out, n, 3);
  } else {
    out.push_back(0xfe);
    put_le(out, n, 8);
  }
}

std::string challenge(std::uint8_t seed) {
  std::string c(20, '\0');
  // Spread over the whole byte range, high bit included, never 0.
  for (std::size_t i = 0; i < c.size(); ++i) {
    // The remainder is 0 to 254, so adding 1 gives 1 to 255. For seed 1 the first byte is 72, and
    // at i = 5 the sum 256 leaves 1, giving 2.
    c[i] = static_cast<char>(1 + ((std::size_t{seed} * 71 + i * 37) % 255));
  }
  return c;
}

// protocol<1>, version<NUL>, thread id<4>, challenge[0,8), 0, caps low<2>,
// charset<1>, status<2>, caps high<2>, challenge length<1> (0 without
// plugin auth), reserved[10], challenge[8,20) + NUL, plugin name<NUL>.
Bytes greeting(const Greeting& g) {
  Bytes out;
  out.push_back(g.protocol);
  put_nul_text(out, g.version);
  put_u32(out, 42);
  put_text(out, std::string_view(g.challenge).substr(0, 8));
  out.push_back(0);
  put_u16(out, static_cast<std::uint16_t>(g.caps));
  out.push_back(45);  // utf8mb4_general_ci
  put_u16(out, kAutocommit);
  put_u16(out, static_cast<std::uint16_t>(g.caps >> 16));
  out.push_back((g.caps & kPluginAuth) != 0 ? static_cast<std::uint8_t>(g.challenge.size() + 1)
                                            : 0);
  out.insert(out.end(), 10, 0);
  put_nul_text(out, std::string_view(g.challenge).substr(8));
  if ((g.caps & kPluginAuth) != 0) put_nul_text(out, g.plugin);
  return out;
}

Bytes greeting_v9() {
  Bytes out;
  out.push_back(9);
  put_nul_text(out, "3.20.32");
  put_u32(out, 7);
  put_nul_text(out, "abcdefgh");
  return out;
}

// 0x00, affected rows<lenenc>, last insert id<lenenc>, status<2>, warnings<2>.
Bytes ok(std::uint64_t affected, std::uint16_t status) {
  Bytes out{0x00};
  put_lenenc(out, affected);
  put_lenenc(out, 0);
  put_u16(out, status);
  put_u16(out, 0);
  return out;
}

// 0xff, code<2>, ['#', state<5>], message<EOF>.
Bytes err(std::uint16_t code, std::string_view state, std::string_view message) {
  Bytes out{0xff};
  put_u16(out, code);
  // The state is written without a length, so it has to be exactly five characters for a reader to
  // find where the message starts.
  if (!state.empty()) {
    out.push_back('#');
    put_text(out, state);
  }
  put_text(out, message);
  return out;
}

// 0xfe, warnings<2>, status<2>.
Bytes eof(std::uint16_t status) {
  Bytes out{0xfe};
  put_u16(out, 0);
  put_u16(out, status);
  return out;
}

Bytes column_count(std::uint64_t n) {
  Bytes out;
  put_lenenc(out, n);
  return out;
}

// catalog, schema, table, org_table, name, org_name, 0x0c, charset<2>,
// length<4>, type<1>, flags<2>, decimals<1>, filler<2>.
Bytes column(std::string_view name) {
  Bytes out;
  put_lenenc_text(out, "def");
  put_lenenc_text(out, "gd");
  put_lenenc_text(out, "t");
  put_lenenc_text(out, "t");
  put_lenenc_text(out, name);
  put_lenenc_text(out, name);
  // The length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12.
  out.push_back(0x0c);
  put_u16(out, 33);
  put_u32(out, 255);
  out.push_back(0xfd);  // VAR_STRING
  put_u16(out, 0);
  out.push_back(0);
  put_u16(out, 0);
  return out;
}

Bytes row(const std::vector<std::optional<std::string>>& values) {
  Bytes out;
  for (const auto& v : values) {
    if (!v) {
      // NULL is this one byte with no text after it; an empty string is a length byte of 0.
      out.push_back(0xfb);
      continue;
    }
    put_lenenc_text(out, *v);
  }
  return out;
}

// Two names give four payloads: the count, two definitions and the EOF.
std::vector<Bytes> result_head(const std::vector<std::string>& names) {
  std::vector<Bytes> head{column_count(names.size())};
  for (const auto& n : names) head.push_back(column(n));
  head.push_back(eof());
  return head;
}

Bytes auth_switch(std::string_view plugin, std::string_view data) {
  // The same first byte as eof(), so a reader has to go by the phase of the connection, here the
  // login, to tell them apart.
  Bytes out{0xfe};
  put_nul_text(out, plugin);
  put_text(out, data);
  return out;
}

Bytes auth_more(std::string_view data) {
  Bytes out{0x01};
  put_text(out, data);
  return out;
}

Bytes local_infile(std::string_view file) {
  Bytes out{0xfb};
  put_text(out, file);
  return out;
}

}  // namespace gdtest::packets
