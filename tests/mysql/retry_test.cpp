// What each failure the client can meet means, as the client records it:
// when an attempt is made again and on which connection, whether the
// connection breaks, whether the server is gone for the pass, and the log.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/policy.h"
#include "client/pool.h"
#include "mysql_client.h"
#include "net/errors.h"
#include "protocol/errors.h"

namespace {

using mysql::Error;
using mysql::Stage;
using mysql::detail::Attempt;
namespace d = mysql::detail;

Error at(Stage stage, Error e) {
  e.stage = stage;
  return e;
}

TEST(Retry, OnlyAFailureBeforeAnyOfTheStatementLeftIsTriedAgain) {
  struct Case {
    const char* name;
    Error failure;
    bool again;
    bool sent = false;  // the statement went out whole
  };
  const Case cases[] = {
      {"idle connection noted broken", d::broken_idle(), true},
      {"connect timed out", at(Stage::dial, d::network_error("dial tcp: connect: timed out", true)),
       true},
      {"name service failed for now",
       at(Stage::dial, d::network_error("lookup db: try again", true)), true},
      {"connect refused",
       at(Stage::dial, d::network_error("dial tcp: connect: Connection refused")), false},
      {"unknown host", at(Stage::dial, d::network_error("lookup x: no such host")), false},
      {"server closed before its greeting", at(Stage::greeting, d::io_failure("unexpected EOF")),
       true},
      {"greeting timed out", at(Stage::greeting, d::io_failure("read: i/o timeout")), true},
      {"zero-length greeting", at(Stage::greeting, d::framing_error("malformed packet")), false},
      {"error packet for a greeting",
       at(Stage::greeting, d::server_error(1040, "Too many connections")), false},
      {"protocol too old", at(Stage::greeting, d::protocol_error("greeting: protocol 9")), false},
      {"login refused", at(Stage::login, d::server_error(1045, "Access denied")), false},
      {"login method refused", at(Stage::login, d::auth_error("auth plugin refused")), false},
      {"connection lost in the login", at(Stage::login, d::io_failure("unexpected EOF")), false},
      {"handshake write sent nothing", at(Stage::login, d::io_failure("write: Broken pipe", false)),
       false},
      {"certificate refused", at(Stage::tls, d::auth_error("certificate has expired")), false},
      {"connection lost in the TLS handshake", at(Stage::tls, d::io_failure("unexpected EOF")),
       false},
      // The server's word on what the client offers: the same on every try.
      {"protocol version alert in the TLS handshake",
       at(Stage::tls, d::protocol_failure("TLS handshake: TLS: tlsv1 alert protocol version")),
       false},
      {"data before the TLS handshake",
       at(Stage::tls, d::protocol_error("unencrypted data after the greeting")), false},
      {"SET NAMES rejected", at(Stage::set_names, d::server_error(1115, "Unknown charset")), false},
      {"SET NAMES write sent nothing",
       at(Stage::set_names, d::io_failure("write: Broken pipe", false)), false},
      {"statement write sent nothing", at(Stage::send, d::io_failure("write: Broken pipe", false)),
       true},
      {"statement write stopped part-way",
       at(Stage::send, d::io_failure("write: Broken pipe", true)), false},
      {"answer never came", at(Stage::answer, d::io_failure("unexpected EOF")), false, true},
      {"answer timed out", at(Stage::answer, d::io_failure("read: i/o timeout")), false, true},
      {"statement refused", at(Stage::answer, d::server_error(1146, "Table 'x' doesn't exist")),
       false, true},
      {"node not ready", at(Stage::answer, d::server_error(1047, "WSREP has not yet prepared")),
       false, true},
      {"bad packet in the answer", at(Stage::answer, d::protocol_error("row: cut short")), false,
       true},
      {"no stage stamped", d::protocol_error("out of memory"), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d::statement_sent(c.failure), c.sent);
    // Kept, broken, for the next statement to find, unless another attempt
    // might take it again.
    EXPECT_EQ(d::keeps_connection(c.failure), !c.again);
    // Three attempts at most, the third always on a new connection.
    EXPECT_EQ(d::next_attempt(2, &c.failure), c.again ? Attempt::reuse : Attempt::give_up);
    EXPECT_EQ(d::next_attempt(3, &c.failure), c.again ? Attempt::new_connection : Attempt::give_up);
    EXPECT_EQ(d::next_attempt(4, &c.failure), Attempt::give_up);
  }
  EXPECT_EQ(d::next_attempt(1, nullptr), Attempt::reuse);
}

// Over every stage and every kind of failure: a statement that went out
// whole is never sent again and its connection stays for the next statement
// to find broken; any other failure either has another attempt or keeps its
// connection, never both.
TEST(Retry, NoStageOrKindSendsAStatementTwice) {
  const Stage stages[] = {Stage::unset, Stage::answer,   Stage::idle,
                          Stage::dial,  Stage::greeting, Stage::login,
                          Stage::tls,   Stage::send,     Stage::set_names};
  const Error kinds[] = {
      d::io_failure("unexpected EOF"),
      d::io_failure("write: Broken pipe", false),
      d::framing_error("malformed packet"),
      d::network_error("dial tcp: timed out", true),
      d::network_error("dial tcp: refused"),
      d::protocol_error("row: cut short"),
      d::server_error(1146, "Table 'x' doesn't exist"),
      d::server_error(1047, "WSREP has not yet prepared"),
      d::refusal("LOCAL INFILE request refused"),
      d::auth_error("auth plugin refused"),
  };
  for (const Stage stage : stages) {
    for (const Error& kind : kinds) {
      const Error e = at(stage, kind);
      SCOPED_TRACE(std::to_string(static_cast<int>(stage)) + ": " + e.message +
                   (e.wrote_any ? "" : " (nothing written)"));
      const bool again = d::next_attempt(2, &e) != Attempt::give_up;
      if (d::statement_sent(e)) {
        EXPECT_FALSE(again);
        EXPECT_TRUE(d::keeps_connection(e));
      }
      EXPECT_NE(d::keeps_connection(e), again);
    }
  }
}

TEST(Policy, WhatAFailureMeans) {
  struct Case {
    const char* name;
    Error failure;
    bool breaks;
    bool gone;                        // for the pass: stop sending updates
    bool read_only;                   // for the pass too
    std::optional<std::string> line;  // the client's log line, if any
  };
  const Case cases[] = {
      {"connection closed", at(Stage::answer, d::io_failure("unexpected EOF")), true, true, false,
       "unexpected EOF"},
      {"read stalled", at(Stage::answer, d::io_failure("read: i/o timeout")), true, true, false,
       "read: i/o timeout"},
      {"write failed before any byte", at(Stage::send, d::io_failure("write: Broken pipe", false)),
       true, true, false, std::nullopt},
      {"write cut short", at(Stage::send, d::io_failure("malformed packet")), true, true, false,
       "malformed packet"},
      // The server answered, with a packet it should not have sent: the
      // connection goes, but the next statement may go out on another.
      {"zero-length packet", at(Stage::answer, d::framing_error("malformed packet")), true, false,
       false, "malformed packet"},
      {"packets out of order", at(Stage::answer, d::protocol_error("packets out of order")), true,
       false, false, std::nullopt},
      {"payload over the cap", at(Stage::answer, d::protocol_error("packet larger than 5 bytes")),
       true, false, false, std::nullopt},
      {"statement refused", at(Stage::answer, d::server_error(1146, "Table 'x' doesn't exist")),
       false, false, false, std::nullopt},
      {"update not granted", at(Stage::answer, d::server_error(1142, "UPDATE command denied")),
       false, false, false, std::nullopt},
      {"read_only server", at(Stage::answer, d::server_error(1290, "running with --read-only")),
       false, false, true, std::nullopt},
      {"read-only mode", at(Stage::answer, d::server_error(1836, "Running in read-only mode")),
       false, false, true, std::nullopt},
      {"read-only transaction",
       at(Stage::answer, d::server_error(1792, "Cannot execute statement in a READ ONLY")), false,
       false, true, std::nullopt},
      {"node not ready", at(Stage::answer, d::server_error(1047, "WSREP has not yet prepared")),
       true, false, false, std::nullopt},
      {"LOCAL INFILE refused", at(Stage::answer, d::refusal("LOCAL INFILE request refused")), false,
       false, false, std::nullopt},
      {"login method refused", at(Stage::login, d::auth_error("auth plugin refused")), true, false,
       false, std::nullopt},
      {"connect timed out", at(Stage::dial, d::network_error("dial tcp: timed out", true)), true,
       true, false, "net.Error from Dial()': dial tcp: timed out"},
      // Every refusal of the server's certificate says why, as it is.
      {"certificate refused", at(Stage::tls, d::auth_error("TLS: certificate has expired")), true,
       false, false, "TLS: certificate has expired"},
      {"TLS alert in the handshake",
       at(Stage::tls, d::protocol_failure("TLS handshake: TLS: tlsv1 alert protocol version")),
       true, false, false, "TLS handshake: TLS: tlsv1 alert protocol version"},
      {"data before the TLS handshake",
       at(Stage::tls, d::protocol_error("unencrypted data after the greeting")), true, false, false,
       "unencrypted data after the greeting"},
      // In mid-stream an alert breaks the connection as a reset does.
      {"TLS alert in an answer", at(Stage::answer, d::io_failure("read: TLS: bad record mac")),
       true, true, false, "read: TLS: bad record mac"},
      {"connect refused", at(Stage::dial, d::network_error("dial tcp: refused")), true, true, false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(d::breaks_connection(c.failure), c.breaks);
    EXPECT_EQ(mysql::server_gone(c.failure), c.gone);
    EXPECT_EQ(mysql::server_read_only(c.failure), c.read_only);
    ASSERT_EQ(d::logged(c.failure), c.line.has_value());
    if (c.line) {
      EXPECT_EQ(d::log_text(c.failure), *c.line);
    }
  }
}

}  // namespace
