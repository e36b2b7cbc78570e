// Every answer to a command as a row of packets, through the result reader
// alone: what it asks the connection to do, the rows it hands out, and how
// the answer ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/policy.h"
#include "sansio/result.h"
#include "server_packets.h"

namespace {

using namespace std::string_view_literals;
using mysql::detail::kMaxLocalInfile;
using mysql::detail::ResultReader;
using Mode = ResultReader::Mode;
using Kind = mysql::detail::Step::Kind;

using namespace gdtest::packets;

// Feeds hand-built server packets to a ResultReader with no socket behind it and compares what the
// reader did with a table. The run function starts a reader in one mode, passes it the packets one
// by one, and folds each returned step into a letter string with the rows, the count and the
// error; the first test checks that Outcome field by field. The other two drive the reader
// directly: one sets take_plain_ok on one reader against on_packet on a second, the other calls
// start again and again on the same reader. A reader has to be started before its first packet.
Bytes err(std::uint16_t code, std::string_view text) {
  // The qualification is needed: the two-argument err here hides the helper of the same name that
  // the using-directive brings in.
  return gdtest::packets::err(code, "42S02", text);
}
Bytes infile() { return local_infile("/etc/passwd"); }

// Puts groups of packets end to end in the order given. A result head is several packets, so a
// case can mix such groups with single packets in braces.
std::vector<Bytes> join(std::initializer_list<std::vector<Bytes>> parts) {
  std::vector<Bytes> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What the reader did with an answer. Steps are written as letters:
// r read, s send (an empty packet), h rows follow, w row, d done, f failed.
// The table's rows leave out what they do not expect, which g++ -Wextra
// accepts only for members with an initializer.
struct Outcome {
  // Gains one letter for each packet, so its length also shows how many packets were read.
  std::string steps;
  std::vector<std::string> rows{};  // NOLINT(readability-redundant-member-init); joined by ','
  // Copied only when the answer is done, so an answer that fails before its end leaves 0 here.
  std::uint64_t affected = 0;
  std::string error{};  // NOLINT(readability-redundant-member-init); when failed
  bool breaks = false;
  // Not part of the table's expectations: the test requires it to be true for each case, and it
  // stays true when nothing was sent.
  bool sends_empty = true;  // every send was the empty file
};

// Goes on feeding packets after a done or failed step, which lets a case show what a late packet
// does: two OKs in a row give "df", with the first one's count kept.
Outcome run(Mode mode, const std::vector<Bytes>& packets) {
  ResultReader reader;
  reader.start(mode);
  Outcome out;
  for (const Bytes& p : packets) {
    const mysql::detail::Step step = reader.on_packet(p);
    switch (step.kind) {
      case Kind::read:
        out.steps += 'r';
        break;
      case Kind::write:
        out.steps += 's';
        // Combined with the earlier value, so one send with content stays visible even if a later
        // one is empty.
        out.sends_empty = out.sends_empty && step.packet.empty();
        break;
      case Kind::start_tls:  // a login's step, never an answer's
        out.steps += 't';
        break;
      case Kind::rows_follow:
        out.steps += 'h';
        break;
      // The braces give the string its own scope; without them the later case labels would jump
      // over its initialization, which C++ rejects.
      case Kind::row: {
        out.steps += 'w';
        std::string line;
        for (const mysql::Value& v : reader.row()) {
          if (!line.empty()) line += ',';
          // A value that is absent is SQL NULL, so a row of "2" and NULL becomes "2,NULL".
          line += v ? std::string(*v) : "NULL";
        }
        out.rows.push_back(line);
        break;
      }
      case Kind::done:
        out.steps += 'd';
        out.affected = reader.affected_rows();
        break;
      case Kind::failed: {
        out.steps += 'f';
        // Taken once and kept, because both the message and the verdict on the connection come
        // from the same error.
        const mysql::Error e = reader.take_error();
        out.error = e.message;
        out.breaks = mysql::detail::breaks_connection(e);
        break;
      }
    }
  }
  return out;
}

// One answer of the server, with the mode it is read in and what the reader should make of it.
struct Case {
  const char* name;
  Mode mode;
  std::vector<Bytes> packets;
  Outcome expected;
};

TEST(Result, EveryAnswerAsPackets) {
  // One request more than the limit: each of the first kMaxLocalInfile is answered with an empty
  // file and the last one fails. With a limit of 3 the steps would be "sssf".
  std::vector<Bytes> many_infile(kMaxLocalInfile + 1, infile());
  const std::string too_many_steps = std::string(kMaxLocalInfile, 's') + "f";
  // The head of a result is a column count, one definition per column and an end packet, so two
  // columns read as "rrrh". When rows are dropped, that last step is a plain read and the row
  // packets are not parsed, which is why garbage among them does no harm. In the case of further
  // results, only the first result's row is handed out and the final OK's count of 7 is not
  // reported.
  const Case cases[] = {
      {"rows of a query",
       Mode::rows,
       join({result_head({"a", "b"}), {row({"1", "x"}), row({"2", std::nullopt}), eof()}}),
       {"rrrhwwd", {"1,x", "2,NULL"}}},
      {"query without rows", Mode::rows, join({result_head({"a"}), {eof()}}), {"rrhd"}},
      {"query answered with OK", Mode::rows, {ok(0)}, {"d"}},
      {"statement's count", Mode::drop, {ok(3)}, {"d", {}, 3}},
      {"statement's rows are dropped unread",
       Mode::drop,
       join({result_head({"a"}), {row({"1"}), as_bytes("\x05garbage"), eof()}}),
       {"rrrrrd"}},
      {"further results are read to the end",
       Mode::rows,
       join({result_head({"a"}),
             {row({"1"}), eof(kMoreResults)},
             result_head({"b"}),
             {row({"9"}), eof(kMoreResults)},
             {ok(7)}}),
       {"rrhwrrrrrrd", {"1"}}},
      {"only the first result counts", Mode::drop, {ok(2, kMoreResults), ok(5)}, {"rd", {}, 2}},
      {"server error",
       Mode::drop,
       {err(1146, "Table 'gd.t' doesn't exist")},
       {"f", {}, 0, "Table 'gd.t' doesn't exist", false}},
      {"server error in the rows",
       Mode::rows,
       join({result_head({"a"}), {row({"1"}), err(1317, "Query execution was interrupted")}}),
       {"rrhwf", {"1"}, 0, "Query execution was interrupted", false}},
      {"server error in a further result",
       Mode::drop,
       {ok(1, kMoreResults), err(1064, "syntax")},
       {"rf", {}, 0, "syntax", false}},
      {"LOCAL INFILE refused with an empty file",
       Mode::drop,
       {infile(), ok(0)},
       {"sf", {}, 0, "LOCAL INFILE request refused", false}},
      {"LOCAL INFILE then the server's error",
       Mode::drop,
       {infile(), err(1062, "dup")},
       {"sf", {}, 0, "dup", false}},
      {"LOCAL INFILE in a further result",
       Mode::drop,
       {ok(1, kMoreResults), infile(), ok(0)},
       {"rsf", {}, 0, "LOCAL INFILE request refused", false}},
      {"LOCAL INFILE answered by a result set",
       Mode::rows,
       {infile(), column_count(1)},
       {"sf", {}, 0, "LOCAL INFILE: unexpected result set", true}},
      {"LOCAL INFILE without end",
       Mode::drop,
       many_infile,
       {too_many_steps, {}, 0, "LOCAL INFILE: too many requests", true}},
      {"a setting answered with rows",
       Mode::no_rows,
       {column_count(1)},
       {"f", {}, 0, "answer: unexpected result set", true}},
      {"empty answer", Mode::drop, {Bytes{}}, {"f", {}, 0, "answer: empty packet", true}},
      {"bad column count",
       Mode::rows,
       {as_bytes("\xfc\x01")},
       {"f", {}, 0, "answer: bad column count", true}},
      {"more columns than a server allows",
       Mode::rows,
       {as_bytes("\xfe\xff\xff\xff\xff\xff\xff\xff\x7f")},
       {"f", {}, 0, "answer: too many columns", true}},
      {"as many as it allows", Mode::drop, {as_bytes("\xfc\x00\x10"sv)}, {"r"}},
      {"bad column definition",
       Mode::rows,
       {column_count(1), as_bytes("\x03"
                                  "def")},
       {"rf", {}, 0, "column definition: cut short", true}},
      {"row with too many values",
       Mode::rows,
       join({result_head({"a"}), {row({"1", "2"})}}),
       {"rrhf", {}, 0, "row: bytes after the last column", true}},
      {"row cut short",
       Mode::rows,
       join({result_head({"a", "b"}), {row({"1"})}}),
       {"rrrhf", {}, 0, "row: cut short", true}},
      {"packet after the end",
       Mode::drop,
       {ok(1), ok(1)},
       {"df", {}, 1, "answer: unexpected packet", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.mode, c.packets);
    // These checks do not stop the test, so one wrong case shows all its differing fields and the
    // cases after it still run.
    EXPECT_EQ(got.steps, c.expected.steps);
    EXPECT_EQ(got.rows, c.expected.rows);
    EXPECT_EQ(got.affected, c.expected.affected);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(got.breaks, c.expected.breaks);
    EXPECT_TRUE(got.sends_empty);
  }
}

// The plain OK read straight from the bytes: what it takes, on_packet would
// end the answer with, with the same count; what it turns down it leaves
// untouched, for on_packet to read as if it had not looked.
TEST(Result, PlainOkTakenOnlyWhereOnPacketWouldEndWithIt) {
  struct PlainCase {
    const char* name;
    // Brings both readers to the same point in an answer, such as just after a refused file
    // request, where an OK no longer ends the answer well.
    std::vector<Bytes> before;  // read by on_packet first
    Bytes packet;
    bool taken;
  };
  // The counts 250 and 251 sit on either side of a boundary in the protocol's length-encoded
  // integers: up to 250 fits in one byte, while 251 needs a marker and two more bytes.
  const PlainCase cases[] = {
      {"statement's count", {}, ok(3), true},
      {"largest one-byte count", {}, ok(250), true},
      {"count of three bytes", {}, ok(251), false},
      {"more results follow", {}, ok(1, kMoreResults), false},
      {"OK cut short", {}, as_bytes("\x00\x01\x00\x02\x00"sv), false},
      {"server error", {}, err(1146, "no table"), false},
      {"result set", {}, column_count(1), false},
      {"LOCAL INFILE request", {}, infile(), false},
      {"empty packet", {}, Bytes{}, false},
      {"OK after a LOCAL INFILE request", {infile()}, ok(0), false},
      {"OK of a further result", {ok(1, kMoreResults)}, ok(2), false},
      {"OK after the end", {ok(1)}, ok(2), false},
  };
  for (const PlainCase& c : cases) {
    SCOPED_TRACE(c.name);
    // This reader is offered the packet through the shortcut first; the other one only ever uses
    // on_packet and serves as the reference.
    ResultReader looked;
    ResultReader general;
    looked.start(Mode::drop);
    general.start(Mode::drop);
    for (const Bytes& p : c.before) {
      looked.on_packet(p);
      general.on_packet(p);
    }
    const bool taken = looked.take_plain_ok(c.packet);
    EXPECT_EQ(taken, c.taken);
    const Kind expected = general.on_packet(c.packet).kind;
    // Branches on what the reader did, not on what the table expects, so the two readers are still
    // compared properly when the table's verdict is not met.
    if (taken) {
      EXPECT_EQ(expected, Kind::done);
      // The answer has ended: a further packet is one too many.
      EXPECT_EQ(looked.on_packet(ok(0)).kind, Kind::failed);
    } else {
      // The refused packet is given again, and must lead to the same step as on the reader that
      // never tried the shortcut.
      EXPECT_EQ(looked.on_packet(c.packet).kind, expected);
    }
    // Compared after the extra packet too, so a packet past the end must not disturb the count of
    // the answer that ended.
    EXPECT_EQ(looked.affected_rows(), general.affected_rows());
  }
}

TEST(Result, StartingAgainForgetsTheLastAnswer) {
  ResultReader reader;
  const Bytes infile_packet = infile();
  // Each command may be asked for a file up to the limit.
  for (int command = 0; command < 2; ++command) {
    // Without a fresh start the second round would open with request number kMaxLocalInfile + 1,
    // which fails instead of asking for a write.
    reader.start(Mode::drop);
    for (int i = 0; i < kMaxLocalInfile; ++i) {
      ASSERT_EQ(reader.on_packet(infile_packet).kind, Kind::write);
    }
  }
  // The answer before this one was left open after a file request. If that were remembered, the OK
  // would end in a refusal and not in done.
  reader.start(Mode::drop);
  EXPECT_EQ(reader.on_packet(ok(4)).kind, Kind::done);
  EXPECT_EQ(reader.affected_rows(), 4u);
}

}  // namespace
