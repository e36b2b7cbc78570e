// When an attempt is tried again, and with which connection.
#include <gtest/gtest.h>

#include "errors.h"
#include "pool.h"

namespace {

using mysql::detail::Next;
namespace d = mysql::detail;

TEST(Retry, OnlyWhatSentNothingIsTriedAgain) {
  struct Case {
    const char* name;
    mysql::Error failure;  // as the client makes it where it happens
    bool again;
  };
  const Case cases[] = {
      {"idle connection noted broken", d::io_error("connection was broken", true), true},
      {"write failed before its first byte", d::io_error("write: Broken pipe", true), true},
      {"temporary connect failure", d::network_error("connect: timed out", true), true},
      {"connect refused", d::network_error("connect: Connection refused"), false},
      {"read failed after the statement", d::io_error("unexpected EOF"), false},
      {"write stopped part-way", d::io_error("write: Broken pipe", false), false},
      {"server error", d::server_error(1146, "Table 'x' doesn't exist"), false},
      {"bad packet", d::protocol_error("row: cut short"), false},
      {"login refused by the client", d::auth_error("auth plugin refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The third attempt always on a new connection, and never a fourth.
    EXPECT_EQ(d::after_failure(c.failure, 1), c.again ? Next::reuse : Next::fail);
    EXPECT_EQ(d::after_failure(c.failure, 2), c.again ? Next::new_connection : Next::fail);
    EXPECT_EQ(d::after_failure(c.failure, 3), Next::fail);
  }
}

TEST(Retry, FirstAttemptsReuseTheLastOpensNew) {
  const std::pair<int, Next> cases[] = {
      {1, Next::reuse}, {2, Next::reuse}, {3, Next::new_connection}};
  for (const auto& [attempt, next] : cases) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(mysql::detail::first_source(attempt), next);
  }
}

}  // namespace
