// When an attempt is tried again, and with which connection.
#include <gtest/gtest.h>

#include "pool.h"

namespace {

using mysql::detail::Cause;
using mysql::detail::Next;

TEST(Retry, DecisionTable) {
  struct Case {
    Cause cause;
    int attempt;
    Next next;
  };
  const Case cases[] = {
      // Nothing of the statement reached the server: try again, the third
      // attempt always on a new connection, and never a fourth.
      {Cause::taken_broken, 1, Next::reuse},
      {Cause::taken_broken, 2, Next::new_connection},
      {Cause::taken_broken, 3, Next::fail},
      {Cause::unsent, 1, Next::reuse},
      {Cause::unsent, 2, Next::new_connection},
      {Cause::unsent, 3, Next::fail},
      {Cause::connect_temporary, 1, Next::reuse},
      {Cause::connect_temporary, 2, Next::new_connection},
      {Cause::connect_temporary, 3, Next::fail},
      {Cause::closed_before_greeting, 1, Next::reuse},
      {Cause::closed_before_greeting, 2, Next::new_connection},
      {Cause::closed_before_greeting, 3, Next::fail},
      // The statement may have reached the server: never again.
      {Cause::other, 1, Next::fail},
      {Cause::other, 2, Next::fail},
      {Cause::other, 3, Next::fail},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "cause " << static_cast<int>(c.cause) << ", attempt " << c.attempt);
    EXPECT_EQ(mysql::detail::after_failure(c.cause, c.attempt), c.next);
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
