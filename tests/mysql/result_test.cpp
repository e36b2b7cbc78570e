// Every answer to a command as a row of packets, through the result reader
// alone: what it asks the connection to do, the rows it hands out, and how
// the answer ends.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sansio/result.h"

namespace {

using namespace std::string_literals;
using mysql::detail::kMaxLocalInfile;
using mysql::detail::ResultReader;
using Mode = ResultReader::Mode;
using Kind = mysql::detail::Step::Kind;

constexpr std::uint16_t kMoreResults = 0x0008;

std::string le(std::uint32_t v, int bytes) {
  std::string s;
  for (int i = 0; i < bytes; ++i) s += static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
std::string lenenc(const std::string& s) { return static_cast<char>(s.size()) + s; }

std::string ok(std::uint8_t affected, std::uint16_t status = 2) {
  return "\x00"s + static_cast<char>(affected) + "\x00"s + le(status, 2) + le(0, 2);
}
std::string eof(std::uint16_t status = 2) { return "\xfe"s + le(0, 2) + le(status, 2); }
std::string err(std::uint16_t code, const std::string& text) {
  return "\xff"s + le(code, 2) + "#42S02" + text;
}
std::string count(std::uint8_t n) { return std::string(1, static_cast<char>(n)); }
std::string column(const std::string& name) {
  return lenenc("def") + lenenc("gd") + lenenc("t") + lenenc("t") + lenenc(name) + lenenc(name) +
         "\x0c"s + le(33, 2) + le(11, 4) + "\x03"s + le(0, 2) + "\x00"s + le(0, 2);
}
std::string row(const std::vector<std::string>& values) {
  std::string r;
  for (const auto& v : values) r += v == "NULL" ? "\xfb"s : lenenc(v);
  return r;
}
std::string infile() { return "\xfb/etc/passwd"s; }

std::vector<std::string> head(const std::vector<std::string>& names) {
  std::vector<std::string> h{count(static_cast<std::uint8_t>(names.size()))};
  for (const auto& n : names) h.push_back(column(n));
  h.push_back(eof());
  return h;
}
std::vector<std::string> join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// What the reader did with an answer. Steps are written as letters:
// r read, s send (an empty packet), h rows follow, w row, d done, f failed.
// The table's rows leave out what they do not expect, which g++ -Wextra
// accepts only for members with an initializer.
struct Outcome {
  std::string steps;
  std::vector<std::string> rows{};  // NOLINT(readability-redundant-member-init); joined by ','
  std::uint64_t affected = 0;
  std::string error{};  // NOLINT(readability-redundant-member-init); when failed
  bool breaks = false;
  bool sends_empty = true;  // every send was the empty file
};

Outcome run(Mode mode, const std::vector<std::string>& packets) {
  ResultReader reader;
  reader.start(mode);
  Outcome out;
  for (const std::string& p : packets) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.data());
    const mysql::detail::Step step = reader.on_packet({bytes, p.size()});
    switch (step.kind) {
      case Kind::read:
        out.steps += 'r';
        break;
      case Kind::write:
        out.steps += 's';
        out.sends_empty = out.sends_empty && step.packet.empty();
        break;
      case Kind::rows_follow:
        out.steps += 'h';
        break;
      case Kind::row: {
        out.steps += 'w';
        std::string line;
        for (const mysql::Value& v : reader.row()) {
          if (!line.empty()) line += ',';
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
        const mysql::Error e = reader.take_error();
        out.error = e.message;
        out.breaks = e.breaks_connection;
        break;
      }
    }
  }
  return out;
}

struct Case {
  const char* name;
  Mode mode;
  std::vector<std::string> packets;
  Outcome expected;
};

TEST(Result, EveryAnswerAsPackets) {
  std::vector<std::string> many_infile(kMaxLocalInfile + 1, infile());
  const std::string too_many_steps = std::string(kMaxLocalInfile, 's') + "f";
  const Case cases[] = {
      {"rows of a query",
       Mode::rows,
       join({head({"a", "b"}), {row({"1", "x"}), row({"2", "NULL"}), eof()}}),
       {"rrrhwwd", {"1,x", "2,NULL"}}},
      {"query without rows", Mode::rows, join({head({"a"}), {eof()}}), {"rrhd"}},
      {"query answered with OK", Mode::rows, {ok(0)}, {"d"}},
      {"statement's count", Mode::drop, {ok(3)}, {"d", {}, 3}},
      {"statement's rows are dropped unread",
       Mode::drop,
       join({head({"a"}), {row({"1"}), "\x05garbage"s, eof()}}),
       {"rrrrrd"}},
      {"further results are read to the end",
       Mode::rows,
       join({head({"a"}),
             {row({"1"}), eof(kMoreResults)},
             head({"b"}),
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
       join({head({"a"}), {row({"1"}), err(1317, "Query execution was interrupted")}}),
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
       {infile(), count(1)},
       {"sf", {}, 0, "LOCAL INFILE: unexpected result set", true}},
      {"LOCAL INFILE without end",
       Mode::drop,
       many_infile,
       {too_many_steps, {}, 0, "LOCAL INFILE: too many requests", true}},
      {"a setting answered with rows",
       Mode::no_rows,
       {count(1)},
       {"f", {}, 0, "answer: unexpected result set", true}},
      {"empty answer", Mode::drop, {""s}, {"f", {}, 0, "answer: empty packet", true}},
      {"bad column count",
       Mode::rows,
       {"\xfc\x01"s},
       {"f", {}, 0, "answer: bad column count", true}},
      {"more columns than a server allows",
       Mode::rows,
       {"\xfe\xff\xff\xff\xff\xff\xff\xff\x7f"s},
       {"f", {}, 0, "answer: too many columns", true}},
      {"as many as it allows", Mode::drop, {"\xfc\x00\x10"s}, {"r"}},
      {"bad column definition",
       Mode::rows,
       {count(1),
        "\x03"
        "def"s},
       {"rf", {}, 0, "column definition: cut short", true}},
      {"row with too many values",
       Mode::rows,
       join({head({"a"}), {row({"1", "2"})}}),
       {"rrhf", {}, 0, "row: bytes after the last column", true}},
      {"row cut short",
       Mode::rows,
       join({head({"a", "b"}), {row({"1"})}}),
       {"rrrhf", {}, 0, "row: cut short", true}},
      {"packet after the end",
       Mode::drop,
       {ok(1), ok(1)},
       {"df", {}, 1, "answer: unexpected packet", true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = run(c.mode, c.packets);
    EXPECT_EQ(got.steps, c.expected.steps);
    EXPECT_EQ(got.rows, c.expected.rows);
    EXPECT_EQ(got.affected, c.expected.affected);
    EXPECT_EQ(got.error, c.expected.error);
    EXPECT_EQ(got.breaks, c.expected.breaks);
    EXPECT_TRUE(got.sends_empty);
  }
}

TEST(Result, StartingAgainForgetsTheLastAnswer) {
  ResultReader reader;
  const std::string infile_packet = infile();
  const auto* b = reinterpret_cast<const std::uint8_t*>(infile_packet.data());
  // Each command may be asked for a file up to the limit.
  for (int command = 0; command < 2; ++command) {
    reader.start(Mode::drop);
    for (int i = 0; i < kMaxLocalInfile; ++i) {
      ASSERT_EQ(reader.on_packet({b, infile_packet.size()}).kind, Kind::write);
    }
  }
  reader.start(Mode::drop);
  const std::string answer = ok(4);
  const auto* a = reinterpret_cast<const std::uint8_t*>(answer.data());
  EXPECT_EQ(reader.on_packet({a, answer.size()}).kind, Kind::done);
  EXPECT_EQ(reader.affected_rows(), 4u);
}

}  // namespace
