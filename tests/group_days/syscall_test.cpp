// The system calls of a pass, counted by running the real binary under
// strace: in the steady state an accepted row costs its mark, the update's
// send and the answer's receive, a skipped or summary row its mark alone, and
// the select's result comes in receives of at least 32 KiB. Two runs that
// differ only in the number of rows are compared from their first mark on,
// so start-up and the logins drop out, and with them the sanitizer
// runtime's start, whose calls vary from run to run with the address layout.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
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

// One pass of the service under strace over `db`, up to its sleep.
TracedRun traced_pass(const std::string& db) {
  char dir[] = "/tmp/gd-strace-XXXXXX";
  EXPECT_NE(mkdtemp(dir), nullptr);
  const std::string trace = std::string(dir) + "/trace";
  gdtest::ServiceOptions o;
  o.settings = gdtest::settings_file(gdtest::test_db().port, kUser, kPassword, db);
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

std::string select_for_today() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  std::string sql;
  const std::array<std::int64_t, 4> v{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, 0};
  kSelectText.fill(sql, v);
  return sql;
}

TEST(Syscalls, AnAcceptedRowCostsThreeAndASkippedOneItsMark) {
  ASSERT_EQ(access(kStrace, X_OK), 0) << "strace is missing";
  constexpr int kFew = 200;
  constexpr int kMany = 2200;
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  (void)gmtime_r(&t, &tm);
  for (const auto& [db, pairs] : {std::pair{"gd_sys_few", kFew}, std::pair{"gd_sys_many", kMany}}) {
    gdtest::create_meter_db(db, gdtest::ColumnType::integer);
    gdtest::insert_pairs(db, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, pairs);
  }
  gdtest::create_grouper(kUser, kPassword, "gd_sys_few");
  gdtest::admin_sql(std::string("GRANT SELECT, UPDATE ON gd_sys_many.meterdatahour TO '") + kUser +
                    "'@'%'");

  const TracedRun few = traced_pass("gd_sys_few");
  const TracedRun many = traced_pass("gd_sys_many");
  // A pass that straddles midnight would see another date; the marks say so.
  ASSERT_EQ(few.marks, gdtest::delivered_rows("gd_sys_few", select_for_today()));
  ASSERT_EQ(many.marks, gdtest::delivered_rows("gd_sys_many", select_for_today()));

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
  EXPECT_EQ(extra["sendto"], accepted) << "one send per update";
  const long select_reads = extra["recvfrom"] - accepted;
  EXPECT_GE(select_reads, 0);
  EXPECT_LE(static_cast<double>(total - skipped) / static_cast<double>(accepted), 3.0 + 0.05)
      << "calls per accepted row";
  for (const auto& [name, n] : extra) {
    if (name != "write" && name != "sendto" && name != "recvfrom") {
      EXPECT_EQ(n, 0) << name << " grows with the rows";
    }
  }
  // Every receive offers the kernel room for at least 32 KiB.
  for (const Call& c : many.calls) {
    if (c.name != "recvfrom" || c.args.size() < 3) continue;
    EXPECT_GE(std::strtoull(c.args[2].c_str(), nullptr, 0), 32768U) << "a receive of " << c.args[2];
  }
}

}  // namespace
}  // namespace group_days
