// Packet framing and message parsing, from byte strings.
#include "protocol/protocol.h"
#include "chunked_wire.h"
#include "client/policy.h"
#include "protocol/frames.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using namespace std::string_literals;
using mysql::ErrorKind;
using mysql::Value;
using mysql::protocol::Buffer;
using mysql::protocol::Bytes;
namespace p = mysql::protocol;

// A plain literal passed here ends at its first NUL, so packets with zero bytes inside need the s
// suffix. The result is a copy of its own: where a parser returns views, as parse_column does, it
// must be kept in a variable for as long as they are used.
Buffer bytes_of(std::string_view s) { return Buffer(s.begin(), s.end()); }

// What a decoder handed out for a byte string fed `chunk` bytes at a time.
struct Fed {
  std::vector<Buffer> payloads;
  std::optional<mysql::Error> error;
};

// Reads until the decoder fails or has no further complete payload. Payloads handed out before an
// error stay in the result, so a test can check that nothing came out first. `seq` is the caller's
// and ends at the id expected next.
Fed feed(p::FrameDecoder& d, Bytes wire, std::size_t chunk, std::uint8_t& seq) {
  Fed out;
  gdtest::ChunkedWire in(d, wire, chunk);
  while (true) {
    auto r = in.next(seq);
    if (!r) {
      out.error = r.error();
      return out;
    }
    // An empty optional is not an error: the input is used up, perhaps in the middle of a packet.
    if (!r->has_value()) return out;
    const Bytes payload = r->value_or(Bytes{});
    // Copied, so that what is collected owns its bytes whatever later reads do to the decoder's
    // buffer.
    out.payloads.emplace_back(payload.begin(), payload.end());
  }
}

// ---- framing ----

struct FrameCase {
  const char* name;
  std::size_t payload;
  std::vector<std::uint32_t> pieces;  // length of each packet on the wire
};

// A piece of 0xffffff bytes means that another follows, so a payload of exactly that length ends
// with an empty piece. Without it the reader would wait for more. The table serves both the
// framing test and the query test.
const FrameCase kFrames[] = {
    {"empty payload", 0, {0}},
    {"small", 5, {5}},
    {"one below the limit", 0xfffffe, {0xfffffe}},
    {"exactly the limit needs an empty follower", 0xffffff, {0xffffff, 0}},
    {"limit plus one", 0x1000000, {0xffffff, 1}},
    {"two full pieces and a tail", 2 * 0xffffff + 3, {0xffffff, 0xffffff, 3}},
};

// The same length gives the same bytes each time. i * 7 alone would repeat every 256 bytes; i /
// 251 shifts it, so byte 0 is 0 and byte 256 is 1. Neighbouring blocks thus differ, and a block
// that is lost, doubled or misplaced shows up.
Buffer pattern(std::size_t n) {
  Buffer b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  return b;
}

TEST(Framing, SplitsAndJoinsAtTheLimit) {
  for (const auto& c : kFrames) {
    SCOPED_TRACE(c.name);
    Buffer payload = pattern(c.payload);
    Buffer wire;
    std::uint8_t seq = 254;  // also shows the id wrapping past 255
    p::append_packets(wire, seq, payload);
    // The id moves on by one for each piece, not for each payload: three pieces from 254 use 254,
    // 255 and 0, and leave 1 as the next.
    EXPECT_EQ(seq, static_cast<std::uint8_t>(254 + c.pieces.size()));

    // Walk the headers as the server would see them.
    std::size_t pos = 0;
    std::uint8_t expect_seq = 254;
    for (std::uint32_t len : c.pieces) {
      // Checked before the header is read, so a wire that is too short ends the test instead of
      // being read past its end.
      ASSERT_LE(pos + 4, wire.size());
      // The length takes three bytes, least significant first; the fourth byte of the header is
      // the sequence id.
      std::uint32_t got = wire[pos] | (wire[pos + 1] << 8) | (wire[pos + 2] << 16);
      EXPECT_EQ(got, len);
      EXPECT_EQ(wire[pos + 3], expect_seq++);
      pos += 4 + len;
    }
    // The pieces account for the whole wire, with nothing left behind the last one.
    EXPECT_EQ(pos, wire.size());

    p::FrameDecoder decoder;
    std::uint8_t rseq = 254;
    Fed fed = feed(decoder, wire, wire.size(), rseq);
    // The two directions differ here: append_packets frames an empty payload as a bare header,
    // while the decoder refuses such a packet. The round-trip checks below do not apply to it.
    if (c.payload == 0) {
      // Nothing a server sends is empty.
      ASSERT_TRUE(fed.error.has_value());
      const mysql::Error e = fed.error.value_or(mysql::Error{});
      EXPECT_EQ(e.kind, ErrorKind::framing);
      EXPECT_EQ(e.message, "malformed packet");
      EXPECT_TRUE(mysql::detail::breaks_connection(e));
      continue;
    }
    ASSERT_FALSE(fed.error.has_value()) << fed.error.value_or(mysql::Error{}).message;
    // Reader and writer must agree on the next id, also after several pieces; otherwise the
    // following packet would be refused as out of order.
    EXPECT_EQ(rseq, seq);
    // However many pieces were on the wire, they come out joined as one payload.
    ASSERT_EQ(fed.payloads.size(), 1U);
    EXPECT_TRUE(fed.payloads[0] == payload);
    EXPECT_EQ(decoder.buffered(), 0U);
  }
}

TEST(Framing, AnyCutOfTheStreamGivesTheSamePackets) {
  // Packets of 3, 1 and 70,000 bytes (more than one read block), then a
  // header without its payload yet.
  Buffer wire = bytes_of(
      "\x03\x00\x00\x01"
      "abc"
      "\x01\x00\x00\x02"
      "d"s);
  const Buffer big = pattern(70000);
  // Goes on from the two packets written by hand above, which carry the ids 1 and 2.
  std::uint8_t wseq = 3;
  p::append_packets(wire, wseq, big);
  // Announces nine bytes and brings one, so the stream ends inside a packet.
  wire.insert(wire.end(), {0x09, 0x00, 0x00, 0x04, 'x'});
  // One byte at a time cuts every header and payload; 3 separates the first header's length from
  // its id; 4 ends right behind that header; 4093 cuts the large packet at uneven places; the last
  // size delivers all at once.
  for (std::size_t chunk :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{4093}, wire.size()}) {
    SCOPED_TRACE(chunk);
    p::FrameDecoder decoder;
    std::uint8_t seq = 1;
    Fed fed = feed(decoder, wire, chunk, seq);
    ASSERT_FALSE(fed.error.has_value()) << fed.error.value_or(mysql::Error{}).message;
    ASSERT_EQ(fed.payloads.size(), 3U);
    EXPECT_EQ(std::string(fed.payloads[0].begin(), fed.payloads[0].end()), "abc");
    EXPECT_EQ(std::string(fed.payloads[1].begin(), fed.payloads[1].end()), "d");
    EXPECT_TRUE(fed.payloads[2] == big);
    EXPECT_EQ(seq, 4);  // the unfinished packet has not advanced it
    // The four header bytes and the one payload byte wait in the buffer for the rest.
    EXPECT_EQ(decoder.buffered(), 5U);
  }
}

TEST(Framing, RejectsBadStreams) {
  struct BadFrame {
    const char* name;
    std::string wire;
    // The id the decoder is told to expect first. In the zero-length case it matches, which leaves
    // the length as the only reason to refuse.
    std::uint8_t seq;
    std::string message;
  };
  // In the last case the first piece is in order and full, so a second must follow with id 1. The
  // error comes from that second header, which carries 2.
  const BadFrame cases[] = {
      {"wrong sequence id", "\x01\x00\x00\x05x"s, 4,
       "packets out of order: expected sequence 4, got 5"},
      {"zero length", "\x00\x00\x00\x00"s, 0, "malformed packet"},
      {"continuation with wrong id",
       "\xff\xff\xff\x00"s + std::string(p::kMaxPacketPayload, 'a') + "\x00\x00\x00\x02"s, 0,
       "packets out of order: expected sequence 1, got 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer wire = bytes_of(c.wire);
    p::FrameDecoder decoder;
    std::uint8_t seq = c.seq;
    Fed fed = feed(decoder, wire, wire.size(), seq);
    ASSERT_TRUE(fed.error.has_value());
    const mysql::Error e = fed.error.value_or(mysql::Error{});
    EXPECT_EQ(e.message, c.message);
    EXPECT_TRUE(mysql::detail::breaks_connection(e));
    // A good first piece is not handed out by itself when its continuation fails.
    EXPECT_TRUE(fed.payloads.empty());
  }
}

TEST(Framing, PayloadsOverTheCapAreRefusedAtTheirHeader) {
  const std::string full = "\xff\xff\xff\x00"s + std::string(p::kMaxPacketPayload, 'a');
  struct Case {
    const char* name;
    std::string wire;
    // The cap applies to the joined payload, not to each packet: a full piece plus 2 bytes exceeds
    // a cap of kMaxPacketPayload + 1, although each piece alone is below it.
    std::size_t cap;
    bool fits;
    std::size_t payload_after_header;  // of the refused piece
  };
  const Case cases[] = {
      {"one packet at the cap",
       "\x05\x00\x00\x00"
       "abcde"s,
       5, true, 0},
      {"one packet over it",
       "\x06\x00\x00\x00"
       "abcdef"s,
       5, false, 6},
      {"two pieces at the cap",
       full + "\x01\x00\x00\x01"
              "x"s,
       p::kMaxPacketPayload + 1, true, 0},
      {"two pieces over it",
       full + "\x02\x00\x00\x01"
              "xy"s,
       p::kMaxPacketPayload + 1, false, 2},
  };
  // Refused with only the header in hand, since the payload need never
  // arrive; and refused as well when it has come whole in one read.
  for (const auto& c : cases) {
    for (const bool whole : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (whole ? ", whole in the buffer" : ", its header alone"));
      Buffer wire = bytes_of(c.wire);
      // Cuts the wire right behind its last header. For the cases that fit the count is 0, so both
      // rounds feed them the same bytes.
      if (!whole) wire.resize(wire.size() - c.payload_after_header);
      p::FrameDecoder decoder(c.cap);
      std::uint8_t seq = 0;
      Fed fed = feed(decoder, wire, wire.size(), seq);
      if (c.fits) {
        ASSERT_FALSE(fed.error.has_value()) << fed.error.value_or(mysql::Error{}).message;
        ASSERT_EQ(fed.payloads.size(), 1U);
        EXPECT_EQ(fed.payloads[0].size(), c.cap);
        continue;
      }
      ASSERT_TRUE(fed.error.has_value());
      const mysql::Error e = fed.error.value_or(mysql::Error{});
      EXPECT_EQ(e.kind, ErrorKind::protocol);
      // The message names the cap, not the length that the header announced.
      EXPECT_EQ(e.message, "packet larger than " + std::to_string(c.cap) + " bytes");
      EXPECT_TRUE(mysql::detail::breaks_connection(e));
    }
  }
}

TEST(Framing, BufferGrowsOnlyWithWhatArrives) {
  // A header claiming 16 MiB - 1, then ten bytes.
  Buffer wire = {0xff, 0xff, 0xfe, 0};
  wire.insert(wire.end(), 10, 'x');
  p::FrameDecoder decoder;
  std::uint8_t seq = 0;
  Fed fed = feed(decoder, wire, wire.size(), seq);
  EXPECT_FALSE(fed.error.has_value());
  EXPECT_TRUE(fed.payloads.empty());
  // The bytes held and the room offered for the next read together stay within one read block.
  // Room set aside by the announced length would be far larger, though only ten payload bytes have
  // come.
  EXPECT_LE(decoder.space().size() + decoder.buffered(), p::kReadBlock);
}

// ---- length-encoded integers and strings ----

// The reading rule of the protocol's basic data types: a first byte below
// 0xfb is the value itself; 0xfc, 0xfd and 0xfe are followed by the value
// in 2, 3 and 8 bytes, least significant first. The width is the first
// byte's, whatever the value, and nothing past it is read.
TEST(Lenenc, ReadsTheWidthTheFirstByteNames) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    std::uint64_t value;
    std::size_t left;  // bytes after the integer, not read
  };
  // 250 is the largest value that fits the first byte itself; 251 already takes the 0xfc form, as
  // 0xfb to 0xff are markers. In {0xfc, 0x34, 0x12, 0xfe, 0x00} the next two bytes give 0x1234,
  // and the 0xfe behind them stays unread although it looks like a marker.
  const Case cases[] = {
      {{0x00}, 0, 0},
      {{0xfa}, 250, 0},
      {{0xfc, 0xfb, 0x00}, 251, 0},
      {{0xfc, 0xff, 0xff}, 0xffff, 0},
      {{0xfd, 0x00, 0x00, 0x01}, 0x10000, 0},
      {{0xfd, 0xff, 0xff, 0xff}, 0xffffff, 0},
      {{0xfe, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00}, 0x1000000, 0},
      {{0xfe, 0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01}, 0x0102030405060708, 0},
      {{0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, UINT64_MAX, 0},
      // A small value in a wide form.
      {{0xfc, 0x01, 0x00}, 1, 0},
      {{0xfd, 0x02, 0x00, 0x00}, 2, 0},
      {{0xfe, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, 3, 0},
      // What follows belongs to the next field, markers included.
      {{0x05, 0xfc}, 5, 1},
      {{0xfc, 0x34, 0x12, 0xfe, 0x00}, 0x1234, 2},
      {{0xfd, 0x56, 0x34, 0x12, 0xff}, 0x123456, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    p::Reader in{c.bytes};
    EXPECT_EQ(in.lenenc_int(), c.value);
    // Success has to be asked for separately, since 0 is also a proper value and cannot stand for
    // a failed read.
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.remaining(), c.left);
  }
}

TEST(Lenenc, RejectsMarkersAndShortInput) {
  // The last entry is one byte short: 0xfe needs eight bytes after it and gets seven.
  const std::vector<std::vector<std::uint8_t>> bad = {
      {},
      {0xfb},  // NULL is not a number
      {0xff},  // an error marker
      {0xfc, 0x01},
      {0xfd, 0x01, 0x02},
      {0xfe, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(testing::PrintToString(b));
    p::Reader in{b};
    (void)in.lenenc_int();
    // Only the state counts here. What lenenc_int returns after a failure is left open, so callers
    // must look at ok() before using the number.
    EXPECT_FALSE(in.ok());
  }
}

TEST(Lenenc, Strings) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    std::string text;
  };
  // The length is itself a length-encoded integer: \xfc\x00\x01 is 0x0100, so 256 bytes follow.
  // Inside the text 0xfb and 0xff are plain data. The last two cases fail at different points, one
  // in the text and one already in the length.
  const Case cases[] = {
      {"plain",
       "\x03"
       "abc",
       true, "abc"},
      {"empty", "\x00"s, true, ""},
      {"binary inside", "\x03\x00\xfb\xff"s, true, "\x00\xfb\xff"s},
      {"two-byte length", "\xfc\x00\x01"s + std::string(256, 'z'), true, std::string(256, 'z')},
      {"longer than the packet",
       "\x05"
       "ab",
       false, ""},
      {"length cut short", "\xfc\x05", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept in a variable because the string_view read below is compared after the call.
    Buffer b = bytes_of(c.bytes);
    p::Reader in{b};
    std::string_view s = in.lenenc_string();
    EXPECT_EQ(in.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(s, c.text);
    }
  }
}

// ---- greeting ----

// Captured from the test MariaDB 10.11 (connection 5).
const std::string kMariaGreeting =
    "\x0a"
    "5.5.5-10.11.19-MariaDB-0+deb12u1-log\x00"
    "\x05\x00\x00\x00"
    "~Aik]rGI\x00"
    "\xfe\xf7\x08\x02\x00\xff\x81\x15"
    "\x00\x00\x00\x00\x00\x00\x1d\x00\x00\x00"
    "xD)=8?tKY^K=\x00"
    "mysql_native_password\x00"s;

// A MySQL 8 style greeting naming caching_sha2_password.
const std::string kMysql8Greeting =
    "\x0a"
    "8.0.36\x00"
    "\x2a\x00\x00\x00"
    "ABCDEFGH\x00"
    "\xff\xff\xff\x02\x00\xff\xdf\x15"
    "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "IJKLMNOPQRST\x00"
    "caching_sha2_password\x00"s;

TEST(Greeting, ParsesRealAndSyntheticGreetings) {
  auto g = p::parse_greeting(bytes_of(kMariaGreeting));
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(g->protocol_version, 10);
  EXPECT_EQ(g->server_version, "5.5.5-10.11.19-MariaDB-0+deb12u1-log");
  EXPECT_EQ(g->connection_id, 5U);
  // Put together from two places in the packet: the low half \xfe\xf7 stands before the charset,
  // the high half \xff\x81 after the status. Each is least significant byte first, giving 0xf7fe
  // and 0x81ff.
  EXPECT_EQ(g->capabilities, 0x81fff7feU);
  EXPECT_EQ(g->charset, 8);
  EXPECT_EQ(g->status, 2);
  // The challenge comes in two parts, 8 bytes near the start and 12 behind the reserved bytes.
  // They are joined to 20, without the NUL that closes each part.
  EXPECT_EQ(std::string(g->challenge.begin(), g->challenge.end()), "~Aik]rGIxD)=8?tKY^K=");
  EXPECT_EQ(g->plugin, "mysql_native_password");

  auto m = p::parse_greeting(bytes_of(kMysql8Greeting));
  ASSERT_TRUE(m.has_value()) << m.error().message;
  EXPECT_EQ(m->connection_id, 42U);
  EXPECT_EQ(std::string(m->challenge.begin(), m->challenge.end()), "ABCDEFGHIJKLMNOPQRST");
  EXPECT_EQ(m->plugin, "caching_sha2_password");
}

TEST(Greeting, PluginNameWithoutClosingNulAndServersWithoutPluginAuth) {
  // Some servers end the packet without the plugin name's NUL.
  std::string open_end = kMariaGreeting.substr(0, kMariaGreeting.size() - 1);
  auto g = p::parse_greeting(bytes_of(open_end));
  ASSERT_TRUE(g.has_value()) << g.error().message;
  EXPECT_EQ(g->plugin, "mysql_native_password");

  // Without CLIENT_PLUGIN_AUTH: no name, the 12 further challenge bytes and a NUL.
  std::string old = kMariaGreeting.substr(0, kMariaGreeting.size() - 22);
  // Adds up the fields before it: version byte, version text with its NUL, connection id, first
  // challenge part with its NUL, low capabilities, charset and status. That makes 56, and it holds
  // only for this greeting's version text.
  std::size_t caps_high = 1 + 37 + 4 + 9 + 2 + 1 + 2;
  old[caps_high] = '\xf7';  // clear bit 19 (0x08 of the high byte pair's low byte)
  // This byte gives the challenge length, 21 in the capture. Even with 0 here the second part must
  // be read, as the check for 20 bytes shows.
  old[caps_high + 2] = '\x00';
  auto o = p::parse_greeting(bytes_of(old));
  ASSERT_TRUE(o.has_value()) << o.error().message;
  EXPECT_EQ(o->capabilities & p::kClientPluginAuth, 0U);
  EXPECT_EQ(o->plugin, "");
  EXPECT_EQ(o->challenge.size(), 20U);
}

TEST(Greeting, RefusesOldProtocolsErrorsAndShortPackets) {
  std::string no41 = kMariaGreeting;
  std::size_t caps_low = 1 + 37 + 4 + 9;
  // The second byte of the low half holds bits 8 to 15, so bit 9 is 0x02 there: 0xf7 becomes 0xf5.
  // The other capabilities stay set, which leaves this one as the reason to refuse.
  no41[caps_low + 1] = static_cast<char>(no41[caps_low + 1] & ~0x02);  // bit 9

  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
    std::uint16_t code;
    std::string message;
  };
  // A server may answer with an error packet instead of a greeting, marked by 0xff where the
  // version would be. \x10\x04 is 0x0410, or 1040. Such an error can come with or without an SQL
  // state, and its number and text must reach the caller either way.
  const Case cases[] = {
      {"protocol 9",
       "\x09"
       "3.22\x00"
       "\x01\x00\x00\x00"
       "abcdefgh\x00"s,
       ErrorKind::protocol, 0, ""},
      {"no 4.1 protocol", no41, ErrorKind::protocol, 0, ""},
      {"error in its place",
       "\xff\x10\x04"
       "Too many connections"s,
       ErrorKind::server, 1040, "Too many connections"},
      {"error with SQL state", "\xff\x6a\x04#HY000Host 'x' is not allowed"s, ErrorKind::server,
       1130, "Host 'x' is not allowed"},
      {"empty", "", ErrorKind::protocol, 0, ""},
      {"only the version byte", "\x0a", ErrorKind::protocol, 0, ""},
      {"cut in the version", kMariaGreeting.substr(0, 10), ErrorKind::protocol, 0, ""},
      {"cut in the first challenge part", kMariaGreeting.substr(0, 45), ErrorKind::protocol, 0, ""},
      {"cut before the reserved bytes", kMariaGreeting.substr(0, 58), ErrorKind::protocol, 0, ""},
      {"cut in the second challenge part", kMariaGreeting.substr(0, 75), ErrorKind::protocol, 0,
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto g = p::parse_greeting(bytes_of(c.bytes));
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error().kind, c.kind);
    EXPECT_EQ(g.error().server_code, c.code);
    // An empty message in the table means that the wording is not checked, only the kind and the
    // code.
    if (!c.message.empty()) {
      EXPECT_EQ(g.error().message, c.message);
    }
  }
}

// ---- OK, ERR, EOF and the first packet of an answer ----

TEST(Answer, OkPackets) {
  struct Case {
    const char* name;
    std::string bytes;
    std::uint64_t affected, last_id;
    std::uint16_t status, warnings;
  };
  // In the wide case \xfc\x10\x27 is 0x2710, or 10000 rows, and \xfd\x01\x00\x01 is the id
  // 0x10001. The two-byte status and warnings follow, so their position depends on the width of
  // both counts.
  const Case cases[] = {
      {"plain", "\x00\x01\x02\x02\x00\x00\x00"s, 1, 2, 2, 0},
      {"plain with warnings", "\x00\xfa\x00\x22\x01\x05\x01"s, 250, 0, 0x0122, 0x0105},
      {"wide counts", "\x00\xfc\x10\x27\xfd\x01\x00\x01\x0a\x00\x03\x00"s, 10000, 0x10001, 10, 3},
      {"with info text", "\x00\x02\x00\x22\x00\x00\x00(Rows matched: 2)"s, 2, 0, 0x22, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ok = p::parse_ok(bytes_of(c.bytes));
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(ok->affected_rows, c.affected);
    EXPECT_EQ(ok->last_insert_id, c.last_id);
    EXPECT_EQ(ok->status, c.status);
    EXPECT_EQ(ok->warnings, c.warnings);
    // The inline reading of one-byte counts and the general one agree.
    auto general = p::parse_ok_general(bytes_of(c.bytes));
    ASSERT_TRUE(general.has_value()) << general.error().message;
    EXPECT_EQ(std::tie(general->affected_rows, general->last_insert_id, general->status,
                       general->warnings),
              std::tie(ok->affected_rows, ok->last_insert_id, ok->status, ok->warnings));
  }
  // The first is the marker alone, the second ends inside the status, and the third has the right
  // length but does not start with 0x00.
  for (const std::string& bad : {"\x00"s, "\x00\x01\x00\x02"s, "\x01\x00\x00\x00\x00\x00\x00"s}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    EXPECT_FALSE(p::parse_ok(bytes_of(bad)).has_value());
  }
}

TEST(Answer, ErrPackets) {
  struct Case {
    const char* name;
    std::string bytes;
    ErrorKind kind;
    std::uint16_t code;
    std::string message;
  };
  // A '#' after the code promises five characters of SQL state. With only two of them the packet
  // counts as malformed, and the 1045 already read is not reported as a server error.
  const Case cases[] = {
      {"with SQL state", "\xff\x7a\x04#42S02Table 'x.y' doesn't exist"s, ErrorKind::server, 1146,
       "Table 'x.y' doesn't exist"},
      {"without SQL state",
       "\xff\x15\x04"
       "Access denied"s,
       ErrorKind::server, 1045, "Access denied"},
      {"empty message", "\xff\x15\x04#28000"s, ErrorKind::server, 1045, ""},
      {"code cut short", "\xff\x15"s, ErrorKind::protocol, 0, ""},
      {"state cut short", "\xff\x15\x04#28"s, ErrorKind::protocol, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is an Error in either case, so a malformed packet can be told from a server's
    // error only by its kind.
    mysql::Error e = p::parse_err(bytes_of(c.bytes));
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.server_code, c.code);
    if (c.kind == ErrorKind::server) {
      EXPECT_EQ(e.message, c.message);
    }
  }
}

TEST(Answer, EofPacketsAndRowsThatStartLikeThem) {
  // The warnings come before the status here, the reverse of the order in an OK packet.
  auto eof = p::parse_eof(bytes_of("\xfe\x01\x00\x0a\x00"s));
  ASSERT_TRUE(eof.has_value());
  EXPECT_EQ(eof->warnings, 1);
  EXPECT_EQ(eof->status, p::kServerMoreResultsExists | 0x0002);

  // A row whose first value has an 8-byte length is never shorter than 9 bytes.
  Buffer row = bytes_of("\xfe\x01\x00\x00\x00\x00\x00\x00\x00x"s);
  EXPECT_FALSE(p::is_eof(row));
  // A lone 0xfe counts as an EOF, but parse_eof needs the warnings and the status as well: with a
  // single byte behind the marker it still fails.
  EXPECT_TRUE(p::is_eof(bytes_of("\xfe")));
  EXPECT_FALSE(p::parse_eof(bytes_of("\xfe\x00"s)).has_value());
}

TEST(Answer, FirstPacketOfAnAnswer) {
  struct Case {
    const char* name;
    std::string bytes;
    p::AnswerKind kind;
    std::uint64_t columns;
  };
  // The first byte chooses the kind: 0x00, 0xff and 0xfb have their own meaning, and the other
  // cases are read as a column count, which can be wide, as \xfc\x00\x01 for 256 shows.
  const Case cases[] = {
      {"ok", "\x00\x05\x00\x02\x00\x00\x00"s, p::AnswerKind::ok, 0},
      {"error", "\xff\x15\x04#28000x"s, p::AnswerKind::err, 0},
      {"local infile", "\xfb/etc/passwd", p::AnswerKind::local_infile, 0},
      {"three columns", "\x03", p::AnswerKind::result_set, 3},
      {"256 columns", "\xfc\x00\x01"s, p::AnswerKind::result_set, 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = p::parse_answer(bytes_of(c.bytes));
    // A server's error is a successful parse of kind err; the failure result is for packets that
    // cannot be read.
    ASSERT_TRUE(a.has_value()) << a.error().message;
    EXPECT_EQ(a->kind, c.kind);
    EXPECT_EQ(a->columns, c.columns);
  }
  auto ok = p::parse_answer(bytes_of("\x00\x05\x07\x02\x00\x00\x00"s));
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->ok.affected_rows, 5U);
  EXPECT_EQ(ok->ok.last_insert_id, 7U);

  // In order: no bytes at all, an OK packet cut behind its first count, a column count with a byte
  // too many, and a two-byte count with one byte missing.
  for (const std::string& bad :
       {std::string(), "\x00\x01"s, std::string("\x02x"), std::string("\xfc\x01")}) {
    SCOPED_TRACE(testing::PrintToString(bad));
    auto a = p::parse_answer(bytes_of(bad));
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().kind, ErrorKind::protocol);
  }
}

// ---- column definitions and text rows ----

// The definition MariaDB sends for `select 1 as a`.
const std::string kColumn =
    "\x03"
    "def"
    "\x00"
    "\x00"
    "\x00"
    "\x01"
    "a"
    "\x00"
    "\x0c"
    "\x3f\x00"
    "\x01\x00\x00\x00"
    "\x08"
    "\x81\x00"
    "\x00"
    "\x00\x00"s;

TEST(Rows, ColumnDefinitions) {
  Buffer column = bytes_of(kColumn);  // the views point into it
  auto c = p::parse_column(column);
  ASSERT_TRUE(c.has_value()) << c.error().message;
  EXPECT_EQ(c->name, "a");
  EXPECT_EQ(c->charset, 63);
  EXPECT_EQ(c->length, 1U);
  EXPECT_EQ(c->type, 8);
  EXPECT_EQ(c->flags, 0x81);

  // The cuts fall in the empty packet, inside "def", between the name's length and its letter,
  // right behind the name, inside the column length and inside the flags.
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{8}, std::size_t{9},
                          std::size_t{15}, std::size_t{19}}) {
    SCOPED_TRACE(cut);
    EXPECT_FALSE(p::parse_column(bytes_of(kColumn.substr(0, cut))).has_value());
  }
}

TEST(Rows, TextRowsWithNull) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<Value> values;
  };
  const Case cases[] = {
      {"three values",
       "\x01"
       "1"
       "\xfb"
       "\x03"
       "abc"s,
       {Value("1"), std::nullopt, Value("abc")}},
      {"empty text is not NULL", "\x00\xfb\x00"s, {Value(""), std::nullopt, Value("")}},
      {"all NULL", "\xfb\xfb\xfb", {std::nullopt, std::nullopt, std::nullopt}},
      {"two-, three- and eight-byte lengths",
       "\xfc\x01\x00"
       "a"
       "\xfd\x02\x00\x00"
       "bc"
       "\xfe\x01\x00\x00\x00\x00\x00\x00\x00"
       "d"s,
       {Value("a"), Value("bc"), Value("d")}},
      {"values as sent, never converted",
       "\x04"
       "+007"
       "\x04"
       "5.00"
       "\x03"
       "1e3"s,
       {Value("+007"), Value("5.00"), Value("1e3")}},
  };
  // The size tells parse_row how many values to expect. The vector is shared by all cases, so
  // values of the row before must be overwritten, with NULL too: the all-NULL row follows one that
  // left texts behind.
  std::vector<Value> out(3);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Buffer b = bytes_of(c.bytes);
    auto r = p::parse_row(b, out);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    ASSERT_EQ(out.size(), c.values.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(out[i], c.values[i]);
    }
  }
}

TEST(Rows, MalformedRows) {
  // The eight-byte length is the largest 64-bit number. Added to a position it would wrap around
  // and seem to fit, so a length has to be compared with the bytes that remain.
  const std::pair<const char*, std::string> cases[] = {
      {"too few values",
       "\x01"
       "1"
       "\x01"
       "2"s},
      {"bytes after the last value",
       "\x01"
       "1\xfb\x01"
       "3x"s},
      {"value longer than the packet",
       "\x01"
       "1\xfb\x09"
       "abc"s},
      {"error marker as length",
       "\x01"
       "1\xfb\xff"s},
      {"three-byte length cut short",
       "\x01"
       "1\xfb\xfd\x01"s},
      {"eight-byte length beyond any packet",
       "\x01"
       "1\xfb\xfe\xff\xff\xff\xff\xff\xff\xff\xff"
       "x"s},
      {"empty", std::string()},
  };
  std::vector<Value> out(3);
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    Buffer b = bytes_of(bytes);
    auto r = p::parse_row(b, out);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::protocol);
  }
}

// ---- commands and auth packets ----

TEST(Commands, Quit) {
  const p::Bytes quit = p::quit_command();
  // The payload alone, without a packet header. The braces matter: Buffer{0x01} is one byte of
  // value 1, while Buffer(0x01) would be one zero byte.
  EXPECT_EQ(Buffer(quit.begin(), quit.end()), Buffer{0x01});
}

// The same bytes as framing the COM_QUERY payload (0x03, then the text), at
// every boundary of the framing table (a query's payload is never empty),
// written into room too short for them and into room to spare.
TEST(Commands, QueryFramedStraightFromTheText) {
  for (const auto& c : kFrames) {
    if (c.payload == 0) continue;
    SCOPED_TRACE(c.name);
    // One byte less than the table's payload, because the command byte counts towards it: 0xfffffe
    // bytes of text already fill a whole packet and need the empty follower.
    const Buffer text_bytes = pattern(c.payload - 1);
    const std::string text(text_bytes.begin(), text_bytes.end());
    Buffer expected;
    std::uint8_t expected_seq = 254;
    Buffer payload{0x03};
    payload.insert(payload.end(), text.begin(), text.end());
    p::append_packets(expected, expected_seq, payload);

    // Four bytes hold no more than the first header, so put_query has to enlarge the buffer. In
    // the other round the buffer is three bytes longer than needed.
    for (const std::size_t room : {std::size_t{4}, expected.size() + 3}) {
      SCOPED_TRACE(room);
      Buffer got(room, 0xee);
      std::uint8_t seq = 254;
      const std::size_t n = p::put_query(got, seq, text);
      EXPECT_EQ(seq, expected_seq);
      ASSERT_EQ(n, expected.size());
      // The buffer may be longer than the message, so the returned count, not the buffer's size,
      // says what to send. Writing starts at the front, over the filler.
      ASSERT_GE(got.size(), n);
      EXPECT_TRUE(std::equal(expected.begin(), expected.end(), got.begin()));
    }
  }
}

TEST(AuthSwitch, Packets) {
  auto s =
      p::parse_auth_switch(bytes_of("\xfe"
                                    "caching_sha2_password\x00"
                                    "0123456789abcdefghij\x00"s));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->plugin, "caching_sha2_password");
  // The NUL that closes the challenge is not part of it; a 21st byte would change whatever is
  // computed from it.
  EXPECT_EQ(std::string(s->challenge.begin(), s->challenge.end()), "0123456789abcdefghij");

  // A bare 0xfe is the old servers' way of asking for mysql_old_password.
  auto old = p::parse_auth_switch(bytes_of("\xfe"));
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->plugin, "mysql_old_password");

  // Here a name without its closing NUL is refused, unlike in the greeting, where the same
  // omission is accepted.
  auto cut = p::parse_auth_switch(bytes_of("\xfemysql_native_pass"));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind, ErrorKind::protocol);
}

}  // namespace

namespace {

// Every packet cut anywhere before its last required byte is refused.
TEST(Truncation, EveryShortPrefixIsRefused) {
  struct Case {
    const char* name;
    std::string packet;
    std::size_t required;  // bytes that must be present
    // Each parser has its own result type; reducing them to a bool lets lambdas without captures
    // share one table.
    bool (*parse)(const Buffer&);
  };
  // The greeting's 82 bytes end with the NUL of the second challenge part. The plugin name behind
  // them is not counted, since its end may be missing. The row needs 4 bytes for "abc", 1 for
  // NULL, 3 for the wide length and 256 of text.
  const Case cases[] = {
      {"greeting", kMariaGreeting, 82,
       [](const Buffer& b) { return p::parse_greeting(b).has_value(); }},
      {"column definition", kColumn, kColumn.size(),
       [](const Buffer& b) { return p::parse_column(b).has_value(); }},
      {"OK", "\x00\xfc\x10\x27\xfd\x01\x00\x01\x0a\x00\x03\x00"s, 12,
       [](const Buffer& b) { return p::parse_ok(b).has_value(); }},
      {"row",
       "\x03"
       "abc"
       "\xfb"
       "\xfc\x00\x01"s +
           std::string(256, 'r'),
       4 + 1 + 3 + 256,
       [](const Buffer& b) {
         // Three values are expected, so a prefix that ends cleanly between two values, such as
         // the first 4 bytes with "abc", is refused as well.
         std::vector<Value> out(3);
         return p::parse_row(b, out).has_value();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole packet must pass first; if it were malformed, the refusal of its prefixes would
    // prove nothing.
    ASSERT_TRUE(c.parse(bytes_of(c.packet)));
    for (std::size_t n = 0; n < c.required; ++n) {
      // An exact-size copy, so a read past the end is caught by the sanitizers.
      Buffer prefix(c.packet.begin(), c.packet.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(c.parse(prefix)) << "accepted " << n << " bytes";
    }
  }
}

}  // namespace
