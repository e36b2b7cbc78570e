// protocol.h: MySQL client/server messages to bytes and back. No I/O, no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "mysql_types.h"
#include "protocol/errors.h"

namespace mysql::protocol {

using Bytes = std::span<const std::uint8_t>;
using Buffer = std::vector<std::uint8_t>;

// Capability flags this client sends or reads in a greeting.
inline constexpr std::uint32_t kClientLongPassword = 1U << 0;
inline constexpr std::uint32_t kClientLongFlag = 1U << 2;
inline constexpr std::uint32_t kClientConnectWithDb = 1U << 3;
inline constexpr std::uint32_t kClientLocalFiles = 1U << 7;
inline constexpr std::uint32_t kClientProtocol41 = 1U << 9;
inline constexpr std::uint32_t kClientTransactions = 1U << 13;
inline constexpr std::uint32_t kClientSecureConnection = 1U << 15;
inline constexpr std::uint32_t kClientMultiResults = 1U << 17;
inline constexpr std::uint32_t kClientPluginAuth = 1U << 19;
inline constexpr std::uint32_t kClientPluginAuthLenencData = 1U << 21;

// Server status flags.
inline constexpr std::uint16_t kServerMoreResultsExists = 0x0008;

// Commands.
inline constexpr std::uint8_t kComQuit = 0x01;
inline constexpr std::uint8_t kComQuery = 0x03;

// utf8_general_ci
inline constexpr std::uint8_t kCharsetUtf8GeneralCi = 33;

// A payload of this size or more continues in the next packet.
inline constexpr std::size_t kMaxPacketPayload = 0xffffff;
// The one bound of a packet, both ways: whether a payload (or its last
// piece) of `size` bytes goes in one packet, ending its payload.
constexpr bool fits_one_packet(std::size_t size) { return size < kMaxPacketPayload; }

inline constexpr std::size_t kHeaderSize = 4;

// Room a command's buffers keep from the start: statements up to this long
// never reallocate them, even when their numbers grow by a digit row by row.
inline constexpr std::size_t kCommandRoom = 512;

// A payload's buffer grows by at most this much, or by what it already holds,
// before the bytes to fill it have arrived.
inline constexpr std::size_t kPayloadGrowStep = std::size_t{64} * 1024;

using detail::protocol_error;

// Little-endian cursor over a payload. Reads past the end yield zeros/empty
// and turn the cursor bad; check ok() once after a group of reads.
class Reader {
 public:
  explicit Reader(Bytes data) : data_(data) {}

  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u24();
  std::uint32_t u32();
  std::uint64_t u64();
  Bytes bytes(std::size_t n);
  void skip(std::size_t n) { (void)bytes(n); }
  // Up to the next NUL, which is consumed; bad when there is none.
  std::string_view null_terminated();
  // Length-encoded integer; 0xfb and 0xff make the cursor bad.
  std::uint64_t lenenc_int();
  std::string_view lenenc_string();
  std::string_view rest();

  std::uint8_t peek() const { return data_.empty() ? 0 : data_[0]; }
  std::size_t remaining() const { return data_.size(); }
  bool ok() const { return ok_; }

 private:
  Bytes data_;
  bool ok_ = true;
};

// Writers append to a buffer.
void put_u8(Buffer& out, std::uint8_t v);
void put_u24(Buffer& out, std::uint32_t v);
void put_u32(Buffer& out, std::uint32_t v);
void put_bytes(Buffer& out, Bytes b);
void put_text(Buffer& out, std::string_view s);
// A length-encoded integer: <251 in one byte, else 0xfc, 0xfd or 0xfe and 2, 3 or 8 bytes.
void put_lenenc(Buffer& out, std::uint64_t v);

// Appends `payload` framed as packets starting at sequence id `seq`, which
// is left at the next id. A payload of 0xffffff bytes or more is split into
// full packets and ends with a shorter one, possibly empty.
void append_packets(Buffer& out, std::uint8_t& seq, Bytes payload);

// Header of one packet: payload length and sequence id.
struct Header {
  std::uint32_t length = 0;
  std::uint8_t seq = 0;
};
inline Header parse_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
  return Header{static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
                    (static_cast<std::uint32_t>(bytes[2]) << 16),
                bytes[3]};
}

// Initial handshake, protocol 10:
//   protocol<1> server_version<NUL> connection_id<4> auth_data_1<8> filler<1>
//   caps_low<2> [charset<1> status<2> caps_high<2> auth_data_len<1>
//   reserved<10> auth_data_2<max(13, len-8)> plugin_name<NUL>]
struct Greeting {
  std::uint8_t protocol_version = 0;
  std::string server_version;
  std::uint32_t connection_id = 0;
  std::uint32_t capabilities = 0;
  std::uint8_t charset = 0;
  std::uint16_t status = 0;
  Buffer challenge;    // the whole scramble, without its trailing NUL
  std::string plugin;  // empty when the server names none
};

// Fails with the server's error when an ERR packet stands in its place, and
// with a protocol error for protocol below 10, a server without 4.1
// support, or a packet cut short.
std::expected<Greeting, Error> parse_greeting(Bytes payload);

// The capability flags this client sends for a server offering `server_caps`.
std::uint32_t client_capabilities(std::uint32_t server_caps, bool with_database);

// HandshakeResponse41:
//   caps<4> max_packet<4> charset<1> filler<23> user<NUL>
//   auth_len<1> auth<auth_len> [database<NUL>] plugin<NUL>
// with kClientPluginAuthLenencData in `capabilities`, auth_len<lenenc>;
// without, an auth response past 255 bytes is cut there.
Buffer handshake_response(std::uint32_t capabilities, std::string_view user, Bytes auth_response,
                          std::string_view database, std::string_view plugin);

// OK: 0x00 affected_rows<lenenc> last_insert_id<lenenc> status<2> warnings<2> info...
struct Ok {
  std::uint64_t affected_rows = 0;
  std::uint64_t last_insert_id = 0;
  std::uint16_t status = 0;
  std::uint16_t warnings = 0;
};
// parse_ok's common case, inline: both counts of one byte, as an update's
// answer has them, read straight from the bytes with no call, no cursor and
// no length-encoded reads. nullopt for every other packet, which parse_ok
// reads in full: a reader in a hurry takes this, and leaves the rest to it.
inline std::optional<Ok> parse_plain_ok(Bytes payload) {
  if (payload.size() < 7 || payload[0] != 0x00 || payload[1] >= 0xfb || payload[2] >= 0xfb) {
    return std::nullopt;
  }
  return Ok{payload[1], payload[2], static_cast<std::uint16_t>(payload[3] | (payload[4] << 8)),
            static_cast<std::uint16_t>(payload[5] | (payload[6] << 8))};
}
// parse_ok for the counts of three bytes and more.
std::expected<Ok, Error> parse_ok_general(Bytes payload);
// The one reading of an OK; a packet cut short, or not an OK, is a protocol error.
inline std::expected<Ok, Error> parse_ok(Bytes payload) {
  if (const auto ok = parse_plain_ok(payload)) return *ok;
  return parse_ok_general(payload);
}

// ERR: 0xff code<2> ['#' sql_state<5>] message<rest>. The result is the
// server's error (kind server) or, for a malformed packet, a protocol error.
Error parse_err(Bytes payload);

// EOF: 0xfe warnings<2> status<2>, always shorter than 9 bytes.
struct Eof {
  std::uint16_t warnings = 0;
  std::uint16_t status = 0;
};
inline bool is_eof(Bytes payload) {
  return !payload.empty() && payload[0] == 0xfe && payload.size() < 9;
}
inline bool is_err(Bytes payload) { return !payload.empty() && payload[0] == 0xff; }
inline bool is_ok(Bytes payload) { return !payload.empty() && payload[0] == 0x00; }
std::expected<Eof, Error> parse_eof(Bytes payload);

// The first packet of a command's answer.
enum class AnswerKind { ok, err, local_infile, result_set };
struct Answer {
  AnswerKind kind = AnswerKind::ok;
  Ok ok;                      // kind == ok
  std::uint64_t columns = 0;  // kind == result_set
};
// Errors here are protocol errors; an ERR packet gives kind err (parse it
// with parse_err).
std::expected<Answer, Error> parse_answer(Bytes payload);

// Column definition 41:
//   catalog schema table org_table name org_name <lenenc each>
//   fixed_len<lenenc = 0x0c> charset<2> length<4> type<1> flags<2> decimals<1> filler<2>
struct Column {
  std::string_view schema;
  std::string_view table;
  std::string_view name;
  std::uint16_t charset = 0;
  std::uint32_t length = 0;
  std::uint8_t type = 0;
  std::uint16_t flags = 0;
  std::uint8_t decimals = 0;
};
std::expected<Column, Error> parse_column(Bytes payload);

// A text row: one lenenc string per column, 0xfb for NULL. Fills each of
// `out`, one per column, with views into `payload`.
std::expected<void, Error> parse_row(Bytes payload, std::span<Value> out);
// parse_row with no Error to build: nullptr when the row is sound, else why
// not (a static text). A row that fails leaves `out` partly filled.
const char* read_row(Bytes payload, std::span<Value> out) noexcept;

// Writes the COM_QUERY of `sql` (0x03, then the text), framed as
// append_packets frames a payload, from the start of `out`, and gives its
// length: the statement is copied once, into `out`. `out` is room, grown when
// short and never shrunk, so that a statement does not zero it again first.
std::size_t put_query_general(Buffer& out, std::uint8_t& seq, std::string_view sql);
// Where a COM_QUERY's text starts in its packet: after the header and the command.
inline constexpr std::size_t kQueryTextAt = kHeaderSize + 1;
// Whether a COM_QUERY with a text of `size` bytes goes out as one packet.
constexpr bool query_fits_one_packet(std::size_t size) { return fits_one_packet(1 + size); }
// The header and command of a COM_QUERY in one packet, before its text of
// `size` bytes (query_fits_one_packet) at p + kQueryTextAt: the text may
// be written there first, where it is sent from.
inline void put_query_head(std::uint8_t* p, std::uint8_t& seq, std::size_t size) {
  const std::size_t payload = 1 + size;
  p[0] = static_cast<std::uint8_t>(payload);
  p[1] = static_cast<std::uint8_t>(payload >> 8);
  p[2] = static_cast<std::uint8_t>(payload >> 16);
  p[3] = seq++;
  p[4] = kComQuery;
}
inline std::size_t put_query(Buffer& out, std::uint8_t& seq, std::string_view sql) {
  if (!query_fits_one_packet(sql.size()) || out.size() < kQueryTextAt + sql.size()) [[unlikely]]
    return put_query_general(out, seq, sql);
  // One packet, its five bytes of header and command in place: no appends.
  put_query_head(out.data(), seq, sql.size());
  std::memcpy(out.data() + kQueryTextAt, sql.data(), sql.size());
  return kQueryTextAt + sql.size();
}
// The COM_QUIT payload, from static memory: saying goodbye allocates nothing.
Bytes quit_command();

// Auth packets after the handshake response.
//   switch request: 0xfe plugin<NUL> data<rest>  (a bare 0xfe means mysql_old_password)
//   more data:      0x01 data<rest>
struct AuthSwitch {
  std::string plugin;
  Buffer challenge;  // without the trailing NUL
};
std::expected<AuthSwitch, Error> parse_auth_switch(Bytes payload);

}  // namespace mysql::protocol
