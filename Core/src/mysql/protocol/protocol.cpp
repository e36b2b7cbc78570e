// protocol.cpp: encoding and decoding of the MySQL client/server messages.
#include "protocol/protocol.h"

#include <algorithm>
#include <array>
#include <utility>

namespace mysql::protocol {

// Decodes payloads through a little-endian cursor and encodes messages by appending to a buffer. A
// failed read empties the cursor, so the failure sticks and the parsers can test a whole group of
// fields at once. Columns and row values are views into the payload and are good only as long as
// its bytes are, while the greeting, the auth switch and error messages are copied out. Outgoing
// payloads are framed by frame or put_query, which advance the caller's sequence id.
std::uint8_t Reader::u8() {
  Bytes b = bytes(1);
  return b.empty() ? 0 : b[0];
}

std::uint16_t Reader::u16() {
  Bytes b = bytes(2);
  if (b.size() < 2) return 0;
  return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
}

std::uint32_t Reader::u24() {
  Bytes b = bytes(3);
  if (b.size() < 3) return 0;
  return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
         (static_cast<std::uint32_t>(b[2]) << 16);
}

std::uint32_t Reader::u32() {
  Bytes b = bytes(4);
  if (b.size() < 4) return 0;
  std::uint32_t v = 0;
  // Goes from the highest byte down, so 01 02 00 00 gives 0x0201, or 513.
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

std::uint64_t Reader::u64() {
  Bytes b = bytes(8);
  if (b.size() < 8) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[static_cast<std::size_t>(i)];
  return v;
}

// The fixed-width reads all come through here. A read that is too long takes nothing and drops
// what was left: with 3 bytes remaining, u32 gives 0, and a u8 after it gives 0 too instead of a
// stray byte. Asking for 0 bytes succeeds on a good cursor.
Bytes Reader::bytes(std::size_t n) {
  if (!ok_ || n > data_.size()) {
    ok_ = false;
    data_ = {};
    return {};
  }
  Bytes b = data_.first(n);
  data_ = data_.subspan(n);
  return b;
}

std::string_view Reader::null_terminated() {
  if (!ok_) return {};
  auto nul = std::find(data_.begin(), data_.end(), std::uint8_t{0});
  if (nul == data_.end()) {
    ok_ = false;
    data_ = {};
    return {};
  }
  auto n = static_cast<std::size_t>(nul - data_.begin());
  std::string_view s(reinterpret_cast<const char*>(data_.data()), n);
  // One more than the text's length, to step over the NUL.
  data_ = data_.subspan(n + 1);
  return s;
}

// 0x00..0xfa: the value; 0xfc: 2 bytes; 0xfd: 3 bytes; 0xfe: 8 bytes.
std::uint64_t Reader::lenenc_int() {
  std::uint8_t first = u8();
  if (!ok_) return 0;
  switch (first) {
    // For example, fc 2c 01 gives 300.
    case 0xfc:
      return u16();
    case 0xfd:
      return u24();
    case 0xfe:
      return u64();
    // Neither byte starts an integer: 0xfb stands for NULL in a row, which read_row tests for
    // itself, and 0xff opens an ERR packet.
    case 0xfb:
    case 0xff:
      ok_ = false;
      data_ = {};
      return 0;
    default:
      return first;
  }
}

std::string_view Reader::lenenc_string() {
  std::uint64_t n = lenenc_int();
  if (!ok_) return {};
  // Compared in 64 bits before the cast below, which could cut a huge length down to one that fits
  // where size_t is narrower.
  if (n > data_.size()) {
    ok_ = false;
    data_ = {};
    return {};
  }
  Bytes b = bytes(static_cast<std::size_t>(n));
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::string_view Reader::rest() {
  Bytes b = bytes(data_.size());
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

void put_u8(Buffer& out, std::uint8_t v) { out.push_back(v); }

void put_u24(Buffer& out, std::uint32_t v) {
  // Low byte first; the top byte of v is dropped, so callers keep v within 0xffffff.
  for (int i = 0; i < 3; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u32(Buffer& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_bytes(Buffer& out, Bytes b) { out.insert(out.end(), b.begin(), b.end()); }

void put_text(Buffer& out, std::string_view s) { out.insert(out.end(), s.begin(), s.end()); }

// Picks the shortest form that holds v. 250 is the single byte fa, but 251 becomes fc fb 00,
// because a first byte of 0xfb or more is a marker and not a value.
void put_lenenc(Buffer& out, std::uint64_t v) {
  if (v < 0xfb) {
    put_u8(out, static_cast<std::uint8_t>(v));
    return;
  }
  if (v <= 0xffff) {
    put_u8(out, 0xfc);
    put_u8(out, static_cast<std::uint8_t>(v));
    put_u8(out, static_cast<std::uint8_t>(v >> 8));
    return;
  }
  if (v <= 0xffffff) {
    put_u8(out, 0xfd);
    put_u24(out, static_cast<std::uint32_t>(v));
    return;
  }
  put_u8(out, 0xfe);
  put_u32(out, static_cast<std::uint32_t>(v));
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
}

namespace {

// Appends the payload made of `head` and then `body` framed as packets,
// without joining the two first: a statement is copied only into `out`.
void frame(Buffer& out, std::uint8_t& seq, Bytes head, Bytes body) {
  // head and body count as one payload here, and packet boundaries may fall anywhere in it, even
  // inside head. The sequence id is one byte and wraps from 255 to 0.
  const std::size_t size = head.size() + body.size();
  if (fits_one_packet(size)) [[likely]] {
    // One packet, its header written in place: no byte-by-byte appends.
    const std::uint8_t header[kHeaderSize] = {static_cast<std::uint8_t>(size),
                                              static_cast<std::uint8_t>(size >> 8),
                                              static_cast<std::uint8_t>(size >> 16), seq++};
    out.reserve(out.size() + kHeaderSize + size);
    out.insert(out.end(), header, header + kHeaderSize);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), body.begin(), body.end());
    return;
  }
  // One header for each full packet and one for the last: a payload of exactly 0xffffff bytes
  // needs two, the second for an empty packet.
  out.reserve(out.size() + size + kHeaderSize * (size / kMaxPacketPayload + 1));
  std::size_t pos = 0;  // in the payload
  while (true) {
    const std::size_t n = std::min(size - pos, kMaxPacketPayload);
    const std::size_t end = pos + n;
    put_u24(out, static_cast<std::uint32_t>(n));
    put_u8(out, seq++);
    if (pos < head.size()) put_bytes(out, head.subspan(pos, std::min(end, head.size()) - pos));
    if (end > head.size()) {
      // Turns the payload position into one in body. With a head of 1 byte and a body of 0xffffff,
      // the first packet takes the head and 0xfffffe bytes of body; the second starts at from =
      // 0xfffffe and takes the last byte.
      const std::size_t from = std::max(pos, head.size()) - head.size();
      put_bytes(out, body.subspan(from, end - head.size() - from));
    }
    pos = end;
    // A full packet always needs a follower, even an empty one.
    if (fits_one_packet(n)) break;
  }
}

}  // namespace

// An empty payload still gives a packet, made of the header alone.
void append_packets(Buffer& out, std::uint8_t& seq, Bytes payload) { frame(out, seq, {}, payload); }

std::expected<Greeting, Error> parse_greeting(Bytes payload) {
  if (payload.empty()) return std::unexpected(protocol_error("greeting: empty packet"));
  if (payload[0] == 0xff) return std::unexpected(parse_err(payload));
  Reader in{payload};
  Greeting g;
  g.protocol_version = in.u8();
  if (g.protocol_version < 10) {
    return std::unexpected(protocol_error("server protocol version " +
                                          std::to_string(g.protocol_version) +
                                          " is too old; 10 is needed"));
  }
  g.server_version = std::string(in.null_terminated());
  g.connection_id = in.u32();
  Bytes part1 = in.bytes(8);
  in.skip(1);
  g.capabilities = in.u16();
  // Tested before the flags are: a short packet reads as capabilities 0 and would be reported as a
  // server without 4.1 support.
  if (!in.ok()) return std::unexpected(protocol_error("greeting: cut short"));
  if ((g.capabilities & kClientProtocol41) == 0) {
    return std::unexpected(protocol_error("server does not support the 4.1 protocol"));
  }
  g.challenge.assign(part1.begin(), part1.end());
  g.charset = in.u8();
  g.status = in.u16();
  // The upper half of the flags. kClientPluginAuth is bit 19, so it can be tested only from here
  // on.
  g.capabilities |= static_cast<std::uint32_t>(in.u16()) << 16;
  std::uint8_t auth_len = in.u8();
  in.skip(10);
  if (!in.ok()) return std::unexpected(protocol_error("greeting: cut short"));
  if ((g.capabilities & kClientSecureConnection) != 0) {
    std::size_t n = 13;
    // auth_len counts both parts of the challenge, the first being 8 bytes. A length of 21 leaves
    // 13, which with the NUL dropped makes a challenge of 8 + 12 = 20 bytes. The test for more
    // than 8 keeps the unsigned subtraction from wrapping.
    if ((g.capabilities & kClientPluginAuth) != 0 && auth_len > 8) {
      n = std::max<std::size_t>(13, auth_len - 8U);
    }
    Bytes part2 = in.bytes(n);
    if (!in.ok()) return std::unexpected(protocol_error("greeting: challenge cut short"));
    if (!part2.empty() && part2.back() == 0) part2 = part2.first(part2.size() - 1);
    g.challenge.insert(g.challenge.end(), part2.begin(), part2.end());
  }
  if ((g.capabilities & kClientPluginAuth) != 0 && in.remaining() > 0) {
    // Some servers leave out the closing NUL of the last field.
    Bytes rest = in.bytes(in.remaining());
    auto nul = std::find(rest.begin(), rest.end(), std::uint8_t{0});
    g.plugin.assign(reinterpret_cast<const char*>(rest.data()),
                    static_cast<std::size_t>(nul - rest.begin()));
  }
  return g;
}

// Only kClientLongFlag depends on what the server offers; the other flags are sent regardless.
// kClientPluginAuthLenencData is not among them, so a caller with a long auth response has to add
// it. handshake_response lays out its fields by these flags and must be given the same value that
// with_database shaped.
std::uint32_t client_capabilities(std::uint32_t server_caps, bool with_database) {
  std::uint32_t caps = kClientLongPassword | kClientLocalFiles | kClientProtocol41 |
                       kClientTransactions | kClientSecureConnection | kClientMultiResults |
                       kClientPluginAuth;
  if ((server_caps & kClientLongFlag) != 0) caps |= kClientLongFlag;
  if (with_database) caps |= kClientConnectWithDb;
  return caps;
}

Buffer handshake_response(std::uint32_t capabilities, std::string_view user, Bytes auth_response,
                          std::string_view database, std::string_view plugin) {
  Buffer out;
  // The fixed fields take 4 + 4 + 1 + 23 = 32 bytes; the last 4 are three NULs and a one-byte auth
  // length.
  out.reserve(32 + user.size() + auth_response.size() + database.size() + plugin.size() + 4);
  put_u32(out, capabilities);
  put_u32(out, 0);  // max packet size: the server's own limit
  put_u8(out, kCharsetUtf8GeneralCi);
  out.insert(out.end(), 23, 0);
  put_text(out, user);
  put_u8(out, 0);
  if ((capabilities & kClientPluginAuthLenencData) != 0) {
    put_lenenc(out, auth_response.size());
    put_bytes(out, auth_response);
  } else {
    // The one-byte length caps the auth response; the login asks for the
    // flag above where an answer is longer.
    std::size_t n = std::min<std::size_t>(auth_response.size(), 255);
    put_u8(out, static_cast<std::uint8_t>(n));
    put_bytes(out, auth_response.first(n));
  }
  // The flag tells the server whether this field is there. A name written without it would be read
  // as the plugin's.
  if ((capabilities & kClientConnectWithDb) != 0) {
    put_text(out, database);
    put_u8(out, 0);
  }
  put_text(out, plugin);
  put_u8(out, 0);
  return out;
}

std::expected<Ok, Error> parse_ok_general(Bytes payload) {
  Reader in{payload};
  // An empty payload passes this test, since u8 gives 0 for it, and is turned down below as cut
  // short. Any info text after the warnings is left unread.
  if (in.u8() != 0x00) return std::unexpected(protocol_error("OK: bad header"));
  Ok ok;
  ok.affected_rows = in.lenenc_int();
  ok.last_insert_id = in.lenenc_int();
  ok.status = in.u16();
  ok.warnings = in.u16();
  if (!in.ok()) return std::unexpected(protocol_error("OK: cut short"));
  return ok;
}

Error parse_err(Bytes payload) {
  Reader in{payload};
  if (in.u8() != 0xff) return protocol_error("ERR: bad header");
  // The message is filled in last, once the code and the SQL state are known to be whole. The
  // bytes ff 15 04 give code 1045.
  Error e = detail::server_error(in.u16(), {});
  if (!in.ok()) return protocol_error("ERR: cut short");
  // Errors sent before the handshake carry no SQL state.
  if (in.peek() == '#') {
    // The '#', which peek left in place, and the five characters of the state.
    in.skip(6);
    if (!in.ok()) return protocol_error("ERR: SQL state cut short");
  }
  e.message = std::string(in.rest());
  return e;
}

std::expected<Eof, Error> parse_eof(Bytes payload) {
  // is_eof also looks at the size, because a row may start with 0xfe too, as the mark of an 8-byte
  // length; such a row has at least 9 bytes.
  if (!is_eof(payload)) return std::unexpected(protocol_error("EOF: bad header"));
  Reader in{payload};
  in.skip(1);
  Eof eof;
  eof.warnings = in.u16();
  eof.status = in.u16();
  if (!in.ok()) return std::unexpected(protocol_error("EOF: cut short"));
  return eof;
}

std::expected<Answer, Error> parse_answer(Bytes payload) {
  if (payload.empty()) return std::unexpected(protocol_error("answer: empty packet"));
  Answer a;
  // The first byte is enough to tell the kinds apart: a result set has at least one column, so its
  // count never starts with 0x00, and 0xfb and 0xff start no integer. For err and local_infile
  // only the kind is set, and the caller reads the rest from the payload.
  switch (payload[0]) {
    case 0x00: {
      auto ok = parse_ok(payload);
      if (!ok) return std::unexpected(ok.error());
      a.kind = AnswerKind::ok;
      a.ok = *ok;
      return a;
    }
    case 0xff:
      a.kind = AnswerKind::err;
      return a;
    case 0xfb:
      a.kind = AnswerKind::local_infile;
      return a;
    default:
      break;
  }
  Reader in{payload};
  a.kind = AnswerKind::result_set;
  a.columns = in.lenenc_int();
  // The count must be the whole packet: 03 means three columns, while 03 00 is refused.
  if (!in.ok() || in.remaining() != 0 || a.columns == 0) {
    return std::unexpected(protocol_error("answer: bad column count"));
  }
  return a;
}

std::expected<Column, Error> parse_column(Bytes payload) {
  Reader in{payload};
  Column c;
  // The fields have no tags, only an order, so those not wanted must still be read to reach the
  // next.
  in.lenenc_string();  // catalog, always "def"
  c.schema = in.lenenc_string();
  c.table = in.lenenc_string();
  in.lenenc_string();  // org_table
  c.name = in.lenenc_string();
  in.lenenc_string();  // org_name
  std::uint64_t fixed = in.lenenc_int();
  // The fields below take 2 + 4 + 1 + 2 + 1 = 10 bytes and the filler 2, which makes 0x0c. A
  // longer block is accepted and its extra bytes are ignored.
  if (!in.ok() || fixed < 0x0c || fixed > in.remaining()) {
    return std::unexpected(protocol_error("column definition: cut short"));
  }
  c.charset = in.u16();
  c.length = in.u32();
  c.type = in.u8();
  c.flags = in.u16();
  c.decimals = in.u8();
  if (!in.ok()) return std::unexpected(protocol_error("column definition: cut short"));
  return c;
}

namespace {

constexpr const char kRowCutShort[] = "row: cut short";

}  // namespace

// One pointer walk: a length byte below 0xfb, the bounds check, the view;
// the longer lengths and NULL leave the loop's common case.
const char* read_row(Bytes payload, std::span<Value> out) noexcept {
  // The payload 01 61 fb read into two values gives "a" and NULL. A length of 0 gives an empty
  // string, which is not NULL.
  const std::uint8_t* p = payload.data();
  const std::uint8_t* const end = p + payload.size();
  for (Value& v : out) {
    // Too few values for the columns expected ends here, even when the values present are whole.
    if (p == end) return kRowCutShort;
    std::uint64_t n = *p++;
    if (n >= 0xfb) [[unlikely]] {
      if (n == 0xfb) {
        v = std::nullopt;
        continue;
      }
      if (n == 0xff) return kRowCutShort;
      // 0xfc: 2 bytes of length, 0xfd: 3, 0xfe: 8.
      const std::size_t bytes = n == 0xfc ? 2 : n == 0xfd ? 3 : 8;
      // The bytes left are compared with the length, here and below, and p is not moved first: a
      // length read from the packet can be up to 8 bytes wide and could carry the pointer past the
      // buffer.
      if (static_cast<std::size_t>(end - p) < bytes) return kRowCutShort;
      n = 0;
      for (std::size_t i = bytes; i-- > 0;) n = (n << 8) | p[i];
      p += bytes;
    }
    if (static_cast<std::uint64_t>(end - p) < n) return kRowCutShort;
    // emplace, not assignment: no test of what the value held before.
    v.emplace(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
  }
  // Catches a row with more values than `out` has places.
  if (p != end) [[unlikely]]
    return "row: bytes after the last column";
  return nullptr;
}

std::expected<void, Error> parse_row(Bytes payload, std::span<Value> out) {
  if (const char* why = read_row(payload, out)) [[unlikely]]
    return std::unexpected(protocol_error(why));
  return {};
}

// put_query comes here when `out` is too short or the statement needs several packets. In the
// first case the resize makes its size test pass, so the call back into it takes the direct path
// and cannot return here.
std::size_t put_query_general(Buffer& out, std::uint8_t& seq, std::string_view sql) {
  if (query_fits_one_packet(sql.size())) {
    // Grown once to the longest statement so far; put_query then fits it.
    out.resize(kQueryTextAt + sql.size());
    return put_query(out, seq, sql);
  }
  static constexpr std::uint8_t kCommand[] = {kComQuery};
  // frame appends, and the packets must start at offset 0; this also makes out.size() the length
  // to send.
  out.clear();
  frame(out, seq, kCommand, Bytes(reinterpret_cast<const std::uint8_t*>(sql.data()), sql.size()));
  return out.size();
}

// Gives the payload alone, without a packet header. The span stays valid, as the array is static.
Bytes quit_command() {
  static constexpr std::uint8_t kQuit[] = {kComQuit};
  return kQuit;
}

std::expected<AuthSwitch, Error> parse_auth_switch(Bytes payload) {
  Reader in{payload};
  if (in.u8() != 0xfe) return std::unexpected(protocol_error("auth switch: bad header"));
  AuthSwitch s;
  // The challenge stays empty here, since the packet carries none.
  if (in.remaining() == 0) {
    s.plugin = "mysql_old_password";
    return s;
  }
  s.plugin = std::string(in.null_terminated());
  if (!in.ok()) return std::unexpected(protocol_error("auth switch: cut short"));
  Bytes data = in.bytes(in.remaining());
  // At most one NUL is dropped, as in parse_greeting, so that a challenge has the same form from
  // either packet.
  if (!data.empty() && data.back() == 0) data = data.first(data.size() - 1);
  s.challenge.assign(data.begin(), data.end());
  return s;
}

}  // namespace mysql::protocol
