// When an attempt is made again, and on which connection: the client's rules
// for each failure it can meet, as the client records it.
#include <gtest/gtest.h>

#include "client/pool.h"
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
  };
  const Case cases[] = {
      {"idle connection noted broken", d::broken_idle(), true},
      {"connect timed out", d::network_error("dial tcp: connect: timed out", true), true},
      {"name service failed for now", d::network_error("lookup db: try again", true), true},
      {"connect refused", d::network_error("dial tcp: connect: Connection refused"), false},
      {"unknown host", d::network_error("lookup x: no such host"), false},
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
      {"SET NAMES rejected", at(Stage::set_names, d::server_error(1115, "Unknown charset")), false},
      {"SET NAMES write sent nothing",
       at(Stage::set_names, d::io_failure("write: Broken pipe", false)), false},
      {"statement write sent nothing", at(Stage::send, d::io_failure("write: Broken pipe", false)),
       true},
      {"statement write stopped part-way",
       at(Stage::send, d::io_failure("write: Broken pipe", true)), false},
      {"answer never came", at(Stage::answer, d::io_failure("unexpected EOF")), false},
      {"answer timed out", at(Stage::answer, d::io_failure("read: i/o timeout")), false},
      {"statement refused", at(Stage::answer, d::server_error(1146, "Table 'x' doesn't exist")),
       false},
      {"node not ready", at(Stage::answer, d::server_error(1047, "WSREP has not yet prepared")),
       false},
      {"bad packet in the answer", at(Stage::answer, d::protocol_error("row: cut short")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Three attempts at most, the third always on a new connection.
    EXPECT_EQ(d::next_attempt(2, &c.failure), c.again ? Attempt::reuse : Attempt::give_up);
    EXPECT_EQ(d::next_attempt(3, &c.failure), c.again ? Attempt::new_connection : Attempt::give_up);
    EXPECT_EQ(d::next_attempt(4, &c.failure), Attempt::give_up);
  }
  EXPECT_EQ(d::next_attempt(1, nullptr), Attempt::reuse);
}

}  // namespace
