// A hostile server against the client's named limits: LOCAL INFILE requests
// without end, payloads over the cap, a header that lies about its length,
// and memory running out. Every operator new of this binary goes through a
// counter that a test can also make fail (gd_test_alloc).
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "alloc_count.h"
#include "client/connection.h"
#include "common.h"
#include "fake_server.h"
#include "mysql_client.h"
#include "wire.h"

namespace fake {
namespace {

const std::string kSelect = "SELECT v FROM t";

Script query_answered(Script answer) {
  return join({ready(), {expect_command("select", is_query(kSelect))}, std::move(answer)});
}

// Rows of one column "v" before the closing EOF is left out: the tests end
// the result their own way.
Script head_of_v() { return send_each(result_head({"v"})); }

TEST(LocalInfileLimit, RequestsWithoutEndBreakTheConnection) {
  struct Case {
    const char* name;
    int requests;  // sent by the server before it would answer OK
    bool refused_cleanly;
  };
  const Case cases[] = {
      {"one request", 1, true},
      {"as many as the bound", mysql::detail::kMaxLocalInfile, true},
      {"one more than the bound", mysql::detail::kMaxLocalInfile + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script answer;
    const int answered = std::min(c.requests, mysql::detail::kMaxLocalInfile);
    for (int i = 0; i < answered; ++i) {
      answer.push_back(send(local_infile("/etc/passwd")));
      answer.push_back(expect("empty file", is_payload({})));
    }
    if (c.refused_cleanly) {
      answer.push_back(send(ok()));
      answer = join({answer, exec_ok("UPDATE t SET v = 1", 1)});
    } else {
      answer.push_back(send(local_infile("/etc/passwd")));
      answer.push_back(wait_eof());
    }
    FakeServer server(
        {join({ready(), {expect_command("load", is_query("LOAD DATA"))}, answer}), ready()});
    {
      mysql::Pool pool(fake_settings(server));
      auto r = pool.exec("LOAD DATA");
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind, mysql::ErrorKind::protocol) << r.error().message;
      if (c.refused_cleanly) {
        EXPECT_EQ(r.error().message, "LOCAL INFILE request refused");
        EXPECT_TRUE(pool.exec("UPDATE t SET v = 1").has_value()) << "the connection was lost";
      } else {
        EXPECT_EQ(r.error().message, "LOCAL INFILE: too many requests");
      }
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    // A broken connection is dropped, never given a further statement.
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(PayloadCap, MoreFailsAsAProtocolErrorAndBreaksTheConnection) {
  // Small enough that the server's whole packet is in the socket buffers
  // when the client gives up on it. The sum over the pieces of one payload
  // is checked in the protocol's own tests.
  constexpr std::size_t kCap = std::size_t{64} << 10;
  struct Case {
    const char* name;
    std::size_t value;  // length of the one value in the row
    bool fits;
  };
  // The row's payload is the value plus its 3-byte length prefix.
  const Case cases[] = {
      {"exactly the cap", kCap - 3, true},
      {"one byte over", kCap - 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string value(c.value, 'v');
    Script answer = head_of_v();
    answer.push_back(send(row({value})));
    if (c.fits) {
      answer.push_back(send(eof()));
    } else {
      answer.push_back(wait_eof());
    }
    FakeServer server({query_answered(answer), query_answered(join({head_of_v(), {send(eof())}}))});
    {
      mysql::Settings s = fake_settings(server);
      s.max_payload = kCap;
      mysql::Pool pool(s);
      auto rows = pool.query(kSelect);
      ASSERT_TRUE(rows.has_value()) << rows.error().message;
      EXPECT_EQ(rows->next(), c.fits);
      EXPECT_FALSE(rows->next());
      if (c.fits) {
        EXPECT_FALSE(rows->error().has_value()) << rows->error().value_or(mysql::Error{}).message;
      } else {
        ASSERT_TRUE(rows->error().has_value());
        const mysql::Error e = rows->error().value_or(mysql::Error{});
        EXPECT_EQ(e.kind, mysql::ErrorKind::protocol);
        EXPECT_EQ(e.message, "packet larger than 65536 bytes");
        // The next statement does not go over the broken connection.
        auto again = pool.query(kSelect);
        ASSERT_TRUE(again.has_value()) << again.error().message;
        EXPECT_FALSE(again->next());
      }
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
  }
}

TEST(LyingHeader, CostsOnlyWhatArrives) {
  // A header claiming 16 MiB - 1, ten bytes of payload, then the end.
  Bytes raw = {0xff, 0xff, 0xfe, 4};
  raw.insert(raw.end(), 10, 'x');
  Script answer = head_of_v();
  answer.push_back(send_raw(raw));
  answer.push_back(close_connection());
  FakeServer server({query_answered(answer)});
  {
    mysql::Pool pool(fake_settings(server));
    auto rows = pool.query(kSelect);
    ASSERT_TRUE(rows.has_value()) << rows.error().message;
    gdtest::AllocWatch watch;
    EXPECT_FALSE(rows->next());
    watch.stop();
    const std::size_t largest = watch.largest();
    ASSERT_TRUE(rows->error().has_value());
    EXPECT_EQ(rows->error().value_or(mysql::Error{}).message, "unexpected EOF");
    EXPECT_LE(largest, mysql::protocol::kPayloadGrowStep)
        << "the buffer grew to the claimed length";
  }
  server.finish();
  EXPECT_EQ(server.failure_text(), "");
}

TEST(OutOfMemory, FailsTheOperationAndDropsItsConnection) {
  constexpr std::size_t kRefuseAbove = std::size_t{1} << 20;
  const std::string big(std::size_t{3} << 20, 'b');  // grows the read buffer past the refusal
  struct Case {
    const char* name;
    bool query;
    bool in_login = false;  // the big answer is the one to "SET NAMES utf8"
    bool in_place = false;  // the statement goes out on an idle connection
  };
  for (const Case& c : {Case{"a row", true}, Case{"a statement's answer", false},
                        Case{"a new connection's setup", true, true},
                        Case{"a statement's answer on the idle connection", false, false, true}}) {
    SCOPED_TRACE(c.name);
    Bytes huge_ok = ok(1);
    huge_ok.insert(huge_ok.end(), big.begin(), big.end());  // a very long info text
    // Refused its memory, the client stops reading and drops the connection
    // while the big answer may still be on its way.
    Script first;
    if (c.in_login) {
      first = join({login(),
                    {expect_command("set names", is_query("SET NAMES utf8")),
                     send_unless_closed(huge_ok), wait_eof()}});
    } else if (c.query) {
      first = query_answered(join({head_of_v(), {send_unless_closed(row({big})), wait_eof()}}));
    } else {
      Script before = ready();
      if (c.in_place) before = join({before, exec_ok("UPDATE t SET v = 0", 1)});
      first = join({before,
                    {expect_command("update", is_query("UPDATE t SET v = 1")),
                     send_unless_closed(huge_ok), wait_eof()}});
    }
    FakeServer server({first, query_answered(join({head_of_v(), {send(eof())}}))});
    {
      mysql::Pool pool(fake_settings(server));
      std::optional<mysql::Error> e;
      if (c.in_login) {
        gdtest::AllocWatch watch(kRefuseAbove);
        auto rows = pool.query(kSelect);
        watch.stop();
        ASSERT_FALSE(rows.has_value());
        e = rows.error();
      } else if (c.query) {
        auto rows = pool.query(kSelect);
        ASSERT_TRUE(rows.has_value()) << rows.error().message;
        gdtest::AllocWatch watch(kRefuseAbove);
        EXPECT_FALSE(rows->next());
        watch.stop();
        e = rows->error();
      } else {
        if (c.in_place) {
          ASSERT_TRUE(pool.exec("UPDATE t SET v = 0").has_value());
        }
        gdtest::AllocWatch watch(kRefuseAbove);
        auto r = pool.exec("UPDATE t SET v = 1");
        watch.stop();
        ASSERT_FALSE(r.has_value());
        e = r.error();
      }
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ(e.value_or(mysql::Error{}).message, "out of memory");
      // The client lives on, on a new connection.
      auto again = pool.query(kSelect);
      ASSERT_TRUE(again.has_value()) << again.error().message;
      EXPECT_FALSE(again->next());
      EXPECT_FALSE(again->error().has_value());
    }
    server.finish();
    EXPECT_EQ(server.failure_text(), "");
    EXPECT_EQ(server.connections(), 2);
  }
}

}  // namespace
}  // namespace fake
