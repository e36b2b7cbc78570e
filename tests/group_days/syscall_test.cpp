// The system calls of a pass, counted by running the real binary under
// strace: in the steady state an accepted row costs its mark and shares the
// sends of the updates and the receives of their answers with the rows of
// its window, a skipped or summary row costs its mark alone, and
// the select's result comes in receives of at least 32 KiB; over TLS too,
// where a record comes in one receive. Two runs that differ only in the
// number of rows are compared from their first mark on, so start-up and the
// logins drop out, and with them the sanitizer runtime's start, whose calls
// vary from run to run with the address layout.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "day_pass.h"
#include "day_text.h"
#include "db.h"
#include "meter_db.h"
#include "service.h"
#include "waits.h"

namespace group_days {
namespace {

using namespace std::chrono_literals;

const char* const kUser = "gd_sys_user";
const char* const kPassword = "sys-pw";
const char* const kStrace = "/usr/bin/strace";

struct Call {
  std::string name;
  std::vector<std::string> args;  // raw: numbers as strace prints them
  bool failed = false;
  long long ret = 0;
};

// "PID name(a, b, c) = ret" lines of `strace -f -e raw=all`.
std::vector<Call> read_trace(const std::string& path) {
  std::vector<Call> calls;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const auto space = line.find_first_not_of(' ', line.find(' '));  // strace pads the pid
    const auto open = line.find('(');
    const auto close = line.rfind(") ");
    if (space == std::string::npos || open == std::string::npos || close == std::string::npos ||
        open < space) {
      continue;  // signals and exits
    }
    Call c;
    c.name = line.substr(space, open - space);
    std::stringstream args(line.substr(open + 1, close - open - 1));
    for (std::string a; std::getline(args, a, ',');) {
      c.args.push_back(a.substr(a.find_first_not_of(' ')));
    }
    c.failed = line.find("= -1 ", close) != std::string::npos;
    const auto ret = line.find("= ", close);
    if (ret != std::string::npos) c.ret = std::strtoll(line.c_str() + ret + 2, nullptr, 0);
    calls.push_back(std::move(c));
  }
  return calls;
}

// The pid of the traced service: the first field of the trace's first line.
pid_t traced_pid(const std::string& trace) {
  std::ifstream f(trace);
  pid_t pid = 0;
  f >> pid;
  return pid;
}

struct TracedRun {
  std::vector<Call> calls;
  std::size_t marks = 0;
};

// One pass of the service under strace over `db`, up to its sleep, with
// `tls` added to its settings.
TracedRun traced_pass(const std::string& db, const std::string& user, const std::string& tls) {
  char dir[] = "/tmp/gd-strace-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/trace";
  gdtest::ServiceOptions o;
  o.settings = gdtest::settings_file(gdtest::test_db().port, user, kPassword, db) + tls;
  o.env = {"TZ=UTC"};
  o.binary = kStrace;
  o.args = {"-f", "-qq", "-e", "raw=all", "-o", trace, gdtest::service_binary()};
  TracedRun run;
  auto s = gdtest::Service::start(o);
  if (!s) {
    ADD_FAILURE() << s.error();
    return run;
  }
  // Bounded only so that a broken service cannot hang the suite.
  pid_t service = 0;
  const bool slept = s->wait_for(
      [&](const std::string&, const std::string&) {
        if (service == 0) service = traced_pid(trace);
        return service != 0 && gdtest::asleep(service);
      },
      300s);
  EXPECT_TRUE(slept) << "the pass did not reach its sleep";
  // strace would detach from a service left running; ending the service
  // ends strace, which then writes its trace out.
  if (service != 0) kill(service, SIGTERM);
  const gdtest::ServiceResult r = s->finish(30s);
  run.marks = r.err.size();
  EXPECT_EQ(r.err, std::string(run.marks, '.'));
  run.calls = read_trace(trace);
  (void)std::remove(trace.c_str());
  rmdir(dir);
  return run;
}

bool is_mark(const Call& c) {
  return c.name == "write" && c.args.size() == 3 && c.args[0] == "0x2" && c.args[2] == "0x1";
}

// The calls from the pass's first mark on.
std::map<std::string, long> counts_from_first_mark(const TracedRun& r) {
  std::map<std::string, long> m;
  bool counting = false;
  for (const Call& c : r.calls) {
    counting = counting || is_mark(c);
    if (counting) ++m[c.failed ? c.name + " (failed)" : c.name];
  }
  return m;
}

// The receives that offer the kernel less than 32 KiB. Over TLS, OpenSSL's
// read-ahead fills the rest of its buffer behind a record that straddles the
// buffer's end: such a receive goes with the one of at least 32 KiB before
// it on that descriptor, together offering that room.
std::vector<std::string> small_receives(const TracedRun& r, bool tls) {
  constexpr unsigned long long kRoom = 32768;
  std::vector<std::string> small;
  std::map<std::string, unsigned long long> filled;  // per descriptor, since its last large one
  for (const Call& c : r.calls) {
    if (c.name != "recvfrom" || c.args.size() < 4) continue;
    // A pooled connection's look for a close before its next query (a
    // pass's second select, in a date's first hour) reads nothing.
    if ((std::strtoull(c.args[3].c_str(), nullptr, 0) & MSG_PEEK) != 0) continue;
    const unsigned long long room = std::strtoull(c.args[2].c_str(), nullptr, 0);
    const unsigned long long got = c.ret > 0 ? static_cast<unsigned long long>(c.ret) : 0;
    unsigned long long& before = filled[c.args[0]];
    if (room >= kRoom) {
      before = got;
    } else if (tls && room + before >= kRoom) {
      before += got;
    } else {
      small.push_back(c.args[2]);
    }
  }
  return small;
}

// How the connections of `user` came, as the server's log names it:
// "TCP/IP", "SSL/TLS".
std::set<std::string> transports_of(const std::string& user) {
  std::set<std::string> seen;
  for (const gdtest::LogEntry& e : gdtest::log_entries(gdtest::general_log())) {
    const auto using_at = e.argument.rfind(" using ");
    if (e.command == "Connect" && e.argument.starts_with(user + "@") &&
        using_at != std::string::npos) {
      seen.insert(e.argument.substr(using_at + 7));
    }
  }
  return seen;
}

std::string select_for_today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  std::string sql;
  const std::array<std::int64_t, 4> v{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0};
  kSelectText.fill(sql, v);
  return sql;
}

struct Wire {
  const char* name;
  bool tls;
};

void PrintTo(const Wire& w, std::ostream* os) { *os << w.name; }

class Syscalls : public testing::TestWithParam<Wire> {};

TEST_P(Syscalls, AnAcceptedRowSharesItsSendsAndASkippedOneCostsItsMark) {
  ASSERT_EQ(access(kStrace, X_OK), 0) << "strace is missing";
  constexpr int kFew = 200;
  constexpr int kMany = 2200;
  const std::string user = std::string(kUser) + "_" + GetParam().name;
  const std::string few_db = "gd_sys_few_" + std::string(GetParam().name);
  const std::string many_db = "gd_sys_many_" + std::string(GetParam().name);
  const std::string tls = GetParam().tls ? "Dbsslmode = 'VERIFY_IDENTITY'\nDbsslca = '" +
                                               gdtest::test_db().tls + "/ca.pem'\n"
                                         : "";
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  for (const auto& [db, pairs] : {std::pair{few_db, kFew}, std::pair{many_db, kMany}}) {
    gdtest::create_meter_db(db, gdtest::ColumnType::integer);
    gdtest::insert_pairs(db, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, pairs);
  }
  gdtest::create_grouper(user, kPassword, few_db);
  gdtest::admin_sql("GRANT SELECT, UPDATE ON " + many_db + ".meterdatahour TO '" + user + "'@'%'");

  const TracedRun few = traced_pass(few_db, user, tls);
  const TracedRun many = traced_pass(many_db, user, tls);
  // A pass that straddles midnight would see another date; the marks say so.
  ASSERT_EQ(few.marks, gdtest::delivered_rows(few_db, select_for_today()));
  ASSERT_EQ(many.marks, gdtest::delivered_rows(many_db, select_for_today()));
  EXPECT_EQ(transports_of(user), std::set<std::string>{GetParam().tls ? "SSL/TLS" : "TCP/IP"});

  const long accepted = kMany - kFew;
  const long delivered = static_cast<long>(many.marks - few.marks);
  const long skipped = delivered - accepted;
  std::map<std::string, long> extra = counts_from_first_mark(many);
  for (const auto& [name, n] : counts_from_first_mark(few)) extra[name] -= n;

  std::string listing;
  long total = 0;
  for (const auto& [name, n] : extra) {
    if (n != 0) listing += " " + name + "=" + std::to_string(n);
    total += n;
  }
  SCOPED_TRACE("extra calls of the larger pass:" + listing);
  std::printf("%ld more accepted and %ld more skipped rows cost:%s\n", accepted, skipped,
              listing.c_str());
  EXPECT_EQ(extra["write"], delivered) << "one write per mark and nothing else";
  // Half a window a send, and a send for the first of a window alone.
  EXPECT_GT(extra["sendto"], 0);
  EXPECT_LE(extra["sendto"] * 16, accepted) << "updates sent one by one";
  // Answers that came one by one would cost a receive each: the mark,
  // that and a share of the sends and the select's receives stay below the
  // three calls of an update waited for.
  EXPECT_LE(static_cast<double>(total - skipped) / static_cast<double>(accepted), 2.1)
      << "calls per accepted row";
  for (const auto& [name, n] : extra) {
    if (name != "write" && name != "sendto" && name != "recvfrom") {
      EXPECT_EQ(n, 0) << name << " grows with the rows";
    }
  }
  // Every receive offers the kernel room for at least 32 KiB.
  const std::vector<std::string> small = small_receives(many, GetParam().tls);
  EXPECT_TRUE(small.empty()) << small.size() << " receives offer less, the first "
                             << (small.empty() ? "" : small.front());
}

INSTANTIATE_TEST_SUITE_P(Wires, Syscalls, testing::Values(Wire{"plain", false}, Wire{"tls", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace group_days
