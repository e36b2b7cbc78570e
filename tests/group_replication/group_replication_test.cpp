// The real group_days binary against a three-member MySQL Group Replication
// group behind MySQL Router on a static read-write route
// (scripts/group-replication-fixture): passes through Router, the primary
// killed in a pass, an orderly switchover that the static route cannot
// follow, conflicting writes in multi-primary mode, and rows committed out
// of id order on two members. Afterwards no day row may be stale on any
// live member once it has applied what the others committed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cluster.h"
#include "db.h"
#include "journal_fields.h"
#include "late_rows.h"
#include "meter_db.h"
#include "notify_listener.h"
#include "service.h"
#include "service_faults.h"

namespace {

using namespace std::chrono_literals;
using namespace gdtest;
using Clock = std::chrono::steady_clock;
using Fields = std::map<std::string, std::string>;

// Distinctive, so that any trace of it in the output is found.
const char* const kPassword = "GroupRepl8w-Pw/k2Qz:hidden";
const char* const kUser = "gd_group";

constexpr int kManyPairs = 3000;
// A pass over kManyPairs writes over 6000 marks; faults strike after these.
constexpr std::size_t kMidPass = 1500;
// The updates a pass has in flight at most: those sent before the answer
// to a refused one comes.
constexpr long kWindow = 128;
// A lost primary costs the passes of its election; ten show a service that
// never recovers.
constexpr std::chrono::milliseconds kRecoveryBound = 10 * kFastPass;

struct Member {
  std::string address;
  std::string socket;
  std::string pid_file;
};

// From the fixture's env file: the members in their election order.
std::vector<Member> group() {
  auto words = fixture_lists();
  const auto& addresses = words["GD_GR_ADDRESSES"];
  const auto& sockets = words["GD_GR_SOCKETS"];
  const auto& pids = words["GD_GR_PIDS"];
  std::vector<Member> members;
  for (std::size_t i = 0; i < addresses.size() && i < sockets.size() && i < pids.size(); ++i) {
    members.push_back({addresses[i], sockets[i], pids[i]});
  }
  return members;
}

// One value that `m` gives for `sql`; empty when it does not answer.
std::string value_on(const Member& m, const std::string& sql) {
  const AdminOn on(m.socket, "");
  auto [rc, out] = try_admin_sql(sql);
  if (rc != 0) return "";
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// `m` takes writes: ONLINE as a primary in its own view, not read-only.
bool writable(const Member& m) {
  return value_on(m,
                  "SELECT CONCAT(MEMBER_STATE, ' ', MEMBER_ROLE, ' ', @@GLOBAL.super_read_only) "
                  "FROM performance_schema.replication_group_members "
                  "WHERE MEMBER_ID = @@server_uuid") == "ONLINE PRIMARY 0";
}

std::string gtid_executed(const Member& m) { return value_on(m, "SELECT @@GLOBAL.gtid_executed"); }

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLong) {
  return gdtest::eventually(done, limit, 100ms);
}

// The fixture's start: missing members rejoin, single-primary mode with
// member 1 primary, Router restarted on the members in election order.
void fixture_start() {
  const TestDb& db = test_db();
  auto [rc, out] = run_shell(shell_quote(db.fixture) + " start " + shell_quote(db.dir) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  std::cout << out;
}

// Router restarted with the members `order` (1 to 3) as its destinations.
void route(const std::string& order) {
  const TestDb& db = test_db();
  auto [rc, out] =
      run_shell(shell_quote(db.fixture) + " route " + shell_quote(db.dir) + " " + order + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
}

// The journal entries among journald's datagrams.
std::vector<Fields> entries(const std::vector<std::string>& datagrams) {
  std::vector<Fields> got;
  got.reserve(datagrams.size());
  for (const std::string& d : datagrams) {
    got.push_back(journal_fields(d).value_or(Fields{{"unreadable", d}}));
  }
  return got;
}

// The number of the pass a status line or entry message reports.
std::uint64_t pass_number(const std::string& message) {
  const auto r = parse_report(message);
  return r ? r->number : 0;
}

bool stopped_read_only(const std::string& report) {
  return report.find("; stopped at a read-only server, to be copied again: ") !=
             std::string::npos &&
         report.find("[1290]") != std::string::npos;
}

class GroupReplication : public ClusterTable {
 protected:
  GroupReplication() : ClusterTable("gr", kUser, kPassword), members_(group()) {}

  void SetUp() override {
    if (!test_db().skip.empty()) GTEST_SKIP() << test_db().skip;
    ASSERT_EQ(members_.size(), 3U) << "no group: run the tests through ctest";
    fixture_start();
    if (HasFatalFailure()) return;
    admin_on(members_[0]);
    ServiceTable::SetUp();
  }

  void admin_on(const Member& m) {
    admin_.reset();
    admin_.emplace(m.socket, "");
  }

  // Over TLS, which Router ends itself: without it, Router breaks the
  // connection off at the service's pipelined updates.
  ServiceOptions group_options(const std::string& manager_socket, bool tls = true) {
    ServiceOptions o = options(test_db().port);
    if (tls) o.settings = o.settings.value_or("") + "Dbsslmode = \"REQUIRED\"\n";
    o.env.push_back("NOTIFY_SOCKET=" + manager_socket);
    return o;
  }

  // `m` has applied every transaction that the members of `from` had
  // committed when asked.
  bool caught_up(const Member& m, const std::vector<const Member*>& from) {
    for (const Member* source : from) {
      const std::string set = gtid_executed(*source);
      if (set.empty() ||
          value_on(m, "SELECT WAIT_FOR_EXECUTED_GTID_SET(" + sql_literal(set) + ", 60)") != "0") {
        return false;
      }
    }
    return true;
  }

  // Every member of `members`, once it has applied what they all
  // committed, holds an unchanged table apart from day values, no stale day
  // row, and the same rows as the others.
  void expect_members_agree(const std::vector<const Member*>& members, const char* when) {
    ClusterTable::expect_members_agree(
        members.size(),
        [&](std::size_t i) {
          if (!caught_up(*members[i], members)) return std::string();
          admin_on(*members[i]);
          return members[i]->address;
        },
        when);
  }

  std::vector<const Member*> all_members() const { return members_but(members_); }
  std::vector<const Member*> all_but(const Member& gone) const {
    return members_but(members_, &gone);
  }

  // Every member primary, until the next case's fixture start puts the
  // group back into single-primary mode.
  void multi_primary() {
    admin_on(members_[0]);
    admin_sql("SELECT group_replication_switch_to_multi_primary_mode()");
    for (const Member& m : members_) {
      ASSERT_TRUE(wait_until([&] { return writable(m); })) << m.address << " takes no writes";
    }
  }

  // A new hourly row, inserted while the service sleeps between passes,
  // reaches its day rows by the next pass.
  void expect_next_pass_copies_it(Service& s, PassReports& reports) {
    ASSERT_TRUE(freeze_between_passes(s));
    reports.collect();
    const std::uint64_t next = reports.last() + 1;
    const std::string v = std::to_string(add_new_hourly_row()) + "\n";
    s.signal(SIGCONT);
    ASSERT_TRUE(reports.until(s, next)) << seen(s);
    EXPECT_EQ(new_meter_day_values(), v + v) << reports.all().back().line;
  }

  std::vector<Member> members_;
  std::optional<AdminOn> admin_;
};

TEST_F(GroupReplication, PassesThroughRouterReachEveryMember) {
  make_table(kManyPairs);
  PassReports reports;
  const auto began = Clock::now();
  auto s = Service::start(group_options(reports.socket_path()));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports.until(*s, 1)) << seen(*s);
  const std::chrono::duration<double> took = Clock::now() - began;
  EXPECT_EQ(untouched_day_rows(), 0) << reports.all().front().line;
  EXPECT_EQ(stale_day_rows(), 0);
  // One update per accepted row: every pair and kNewMeter.
  const int updates = kManyPairs + 1;
  std::cout << "[gr] one pass over " << updates << " rows took " << took.count()
            << " s from the start: " << static_cast<int>(updates / took.count())
            << " updates per second\n    " << reports.all().front().line << "\n";
  ASSERT_TRUE(wait_asleep(*s));
  expect_members_agree(all_members(), "after a pass with many rows");
  admin_on(members_[0]);
  expect_next_pass_copies_it(*s, reports);
  finish(*s, "through Router");
}

// Router 9.7 reads the protocol of a connection without TLS itself; with
// several of the updates that the service sends ahead of the answers in
// its buffer, it reads one whose length differs from the one before it
// with the earlier length, takes what follows for an unknown command and
// closes the connection. Every pass stops there (or
// earlier, at a login Router refuses), and leaves what it did not copy to
// the next, which stops in the same way.
TEST_F(GroupReplication, PlainTextThroughRouterStopsEveryPass) {
  make_table(kManyPairs);
  PassReports reports;
  auto s = Service::start(group_options(reports.socket_path(), false));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports.until(*s, 3)) << seen(*s);
  ASSERT_TRUE(wait_asleep(*s));
  std::vector<std::string> lines;
  for (const PassReport& r : reports.all()) lines.push_back(r.line);
  std::cout << "[gr] without TLS through Router:\n";
  print_reports(lines);
  int broken_off = 0;
  for (const std::string& line : lines) {
    const bool broke_off =
        line.find(" rows delivered, ") != std::string::npos &&
        line.find("; stopped, to be copied again: unexpected EOF; ") != std::string::npos;
    broken_off += broke_off ? 1 : 0;
    EXPECT_TRUE(broke_off || line.find(": the select failed: ") != std::string::npos) << line;
  }
  EXPECT_GE(broken_off, 1) << "no pass reached its updates";
  EXPECT_GT(stale_day_rows(), 0) << "the passes copied everything: Router no longer breaks off";
  // No day row holds a value not its own, none was lost: finish checks.
  finish(*s, "without TLS through Router");
}

// Pipelined updates without TLS of one packet length, or of two lengths in
// turn (ids of five and six digits), straight to the primary and through
// Router: only Router breaks off, and only where the lengths differ; the
// same packets of one length pass it. Ids no row has: nothing changes.
TEST_F(GroupReplication, PipelinedLengthsWithoutTls) {
  make_table(1);
  constexpr int kUpdates = 400;
  constexpr std::size_t kLongest = 64;
  const std::string member_port = read_text_file(test_db().dir + "/port");
  struct Case {
    const char* name;
    bool through_router;
    bool mixed;
    bool breaks_off;
  };
  // The member first: its full login over plain TCP, with the key asked
  // for, lets Router's logins without TLS pass.
  const Case cases[] = {
      {"one length, to the primary", false, false, false},
      {"two lengths, to the primary", false, true, false},
      {"one length, through Router", true, false, false},
      {"two lengths, through Router", true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mysql::Settings settings = client_settings(
        kUser, kPassword, {.port = test_db().port, .database = db_, .io_stall_limit = 5s});
    if (!c.through_router) {
      settings.host = members_[0].address;
      settings.port = member_port.substr(0, member_port.find_first_of("\r\n"));
    }
    mysql::Pool pool(settings);
    auto warm = pool.exec("DO 0");
    ASSERT_TRUE(warm.has_value()) << warm.error().message;
    mysql::Pipeline pipe = pool.pipeline();
    int answered = 0;
    int failed = 0;
    std::string first_failure;
    auto take = [&] {
      auto outcome = pipe.next();
      if (!outcome) return false;
      ++answered;
      if (!*outcome) {
        if (failed++ == 0) first_failure = outcome->error().message;
      }
      return true;
    };
    for (int i = 0; i < kUpdates; ++i) {
      const long id = (c.mixed && i % 2 == 1 ? 10000L : 100000L) + i;
      const std::string sql =
          "UPDATE meterdatahour SET value = value WHERE id = " + std::to_string(id);
      auto text = [&](char* room) {
        sql.copy(room, sql.size());
        return sql.size();
      };
      while (pipe.answer_due(kLongest) && take()) {
      }
      ASSERT_TRUE(pipe.add(kLongest, text)) << i;
    }
    while (take()) {
    }
    pipe.end();
    EXPECT_EQ(answered, kUpdates);
    if (c.breaks_off) {
      EXPECT_GT(failed, 0) << "Router no longer loses the packet boundaries";
    } else {
      EXPECT_EQ(failed, 0) << first_failure;
    }
  }
}

// The primary is killed while the service is stopped in a pass, so that
// what it sends next meets the broken connection. Router then leads the
// next connections to member 2, which takes writes only once the group has
// expelled the dead member (after 5 s of silence) and elected it: the
// passes in between meet a secondary.
TEST_F(GroupReplication, PrimaryKilledInThePass) {
  make_table(kManyPairs);
  PassReports reports;
  auto s = Service::start(group_options(reports.socket_path()));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->wait_for(
      [](const std::string&, const std::string& err) { return err.size() >= kMidPass; }, kLong))
      << seen(*s);
  s->signal(SIGSTOP);
  ASSERT_TRUE(wait_until([&] { return process_state(s->pid()) == 'T'; }));
  const Member& victim = members_[0];
  const Member& heir = members_[1];
  ASSERT_TRUE(writable(victim)) << "member 1 is not the primary";
  const pid_t pid = static_cast<pid_t>(std::atol(read_text_file(victim.pid_file).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  const auto killed = Clock::now();
  ASSERT_TRUE(wait_until([&] { return !running(pid); }));
  s->signal(SIGCONT);
  ASSERT_TRUE(eventually(*s, [&] { return writable(heir); }, kLong)) << seen(*s);
  const std::chrono::duration<double> election = Clock::now() - killed;
  reports.collect();
  const std::uint64_t elected_after = reports.last();
  admin_on(heir);
  int passes = 0;
  while (stale_day_rows() != 0 && passes < 3) {
    ASSERT_TRUE(reports.until(*s, elected_after + ++passes)) << seen(*s);
  }
  EXPECT_EQ(stale_day_rows(), 0) << "day rows still stale three passes after the election\n"
                                 << seen(*s);
  ASSERT_TRUE(wait_asleep(*s));
  reports.collect();
  std::cout << "[gr] primary killed in the pass: " << heir.address << " elected after "
            << election.count() << " s, " << reports.all().size() << " passes in all, " << passes
            << " after the election:\n";
  std::vector<std::string> lines;
  for (const PassReport& r : reports.all()) lines.push_back(r.line);
  print_reports(lines);
  // The pass the kill broke stopped at its lost server; the next began
  // before any election could end (a pass every 3 s against at least 5 s),
  // on member 2 still secondary.
  ASSERT_GE(lines.size(), 2U);
  EXPECT_NE(lines[0].find("; stopped, to be copied again: "), std::string::npos) << lines[0];
  int on_a_secondary = 0;
  for (const std::string& line : lines) {
    if (!stopped_read_only(line)) continue;
    ++on_a_secondary;
    // Refused, its first update ends the pass: only those sent before the
    // answer came count, never every row's.
    EXPECT_LE(failed_updates(line), kWindow) << line;
  }
  EXPECT_GE(on_a_secondary, 1) << "no pass met member 2 while it was a secondary";
  expect_members_agree(all_but(victim), "after the primary was killed");
  // The killed member rejoins, and the group takes it back as primary.
  fixture_start();
  expect_members_agree(all_members(), "after the killed member rejoined");
  admin_on(members_[0]);
  expect_next_pass_copies_it(*s, reports);
  finish(*s, "primary killed in the pass");
}

// The old primary stays up as a secondary: the static route keeps leading
// every connection to it, and every pass is refused until the route names
// the new primary first.
TEST_F(GroupReplication, SwitchoverMidPassIsInTheJournalUntilTheRouteFollows) {
  make_table(kManyPairs);
  PassReports reports;
  NotifyListener journal("socket");
  ASSERT_FALSE(journal.path().empty());
  ServiceOptions o = group_options(reports.socket_path());
  o.journal_stream = JournalStream::stderr_pipe;
  o.journal_dir = journal.dir();
  auto s = Service::start(o);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(s->wait_for(
      [](const std::string&, const std::string& err) { return err.size() >= kMidPass; }, kLong))
      << seen(*s);
  const Member& old_primary = members_[0];
  const Member& new_primary = members_[1];
  reports.collect();
  const std::uint64_t switched_in = reports.last() + 1;
  admin_sql("SELECT group_replication_set_as_primary(" +
            sql_literal(value_on(new_primary, "SELECT @@server_uuid")) + ")");
  ASSERT_TRUE(wait_until([&] { return writable(new_primary) && !writable(old_primary); }));

  // Until the third failed pass: its entry is the `err` one.
  std::vector<Fields> got;
  Fields warning;
  Fields err;
  while (err.empty()) {
    ASSERT_TRUE(reports.until(*s, reports.last() + 1)) << seen(*s);
    for (Fields& f : entries(journal.drain())) {
      if (f["PRIORITY"] == "4" && warning.empty()) warning = f;
      if (f["PRIORITY"] == "3") err = f;
      got.push_back(std::move(f));
    }
    ASSERT_LE(reports.last(), switched_in + 4) << "no err entry four passes after the switch";
  }
  ASSERT_FALSE(warning.empty()) << "no warning before the err entry";
  const std::string pass_at_warning = warning["MESSAGE"];
  EXPECT_LE(pass_number(pass_at_warning), switched_in + 1)
      << "the warning came later than the pass after the switch: " << pass_at_warning;
  EXPECT_TRUE(stopped_read_only(pass_at_warning)) << pass_at_warning;
  EXPECT_EQ(warning["GROUP_DAYS_SERVER_ERROR"], "1290");
  EXPECT_EQ(warning["GROUP_DAYS_FAILED_PASSES"], "1");
  EXPECT_TRUE(err["MESSAGE"].starts_with("3 passes failed in a row, the last: pass "))
      << err["MESSAGE"];
  EXPECT_TRUE(stopped_read_only(err["MESSAGE"])) << err["MESSAGE"];
  EXPECT_EQ(err["GROUP_DAYS_SERVER_ERROR"], "1290");
  EXPECT_EQ(err["GROUP_DAYS_FAILED_PASSES"], "3");
  // The passes after the one the switch broke stopped at their first refusal.
  for (const PassReport& r : reports.all()) {
    if (r.number > pass_number(pass_at_warning)) {
      EXPECT_TRUE(stopped_read_only(r.line)) << r.line;
      EXPECT_LE(failed_updates(r.line), kWindow) << r.line;
    }
  }
  admin_on(new_primary);
  const int stale_while_refused = stale_day_rows();
  EXPECT_GT(stale_while_refused, 0) << "the switch struck no pass";

  ASSERT_TRUE(freeze_between_passes(*s));
  route("2 1 3");
  reports.collect();
  const std::uint64_t routed_after = reports.last();
  s->signal(SIGCONT);
  ASSERT_TRUE(reports.until(*s, routed_after + 1)) << seen(*s);
  EXPECT_EQ(stale_day_rows(), 0) << "the first pass on the new primary left rows stale";
  bool notice = false;
  for (Fields& f : entries(journal.drain())) {
    notice = notice ||
             (f["PRIORITY"] == "5" && f["MESSAGE"].starts_with("passes succeed again after ") &&
              pass_number(f["MESSAGE"].substr(f["MESSAGE"].find(": ") + 2)) == routed_after + 1);
    got.push_back(std::move(f));
  }
  EXPECT_TRUE(notice) << "no notice of the pass on the new primary";
  ASSERT_TRUE(wait_asleep(*s));
  std::cout << "[gr] switchover in pass " << switched_in << ", " << stale_while_refused
            << " day rows stale while refused, route to " << new_primary.address << " after pass "
            << routed_after << "; the journal:\n";
  for (Fields& f : got) std::cout << "    " << f["PRIORITY"] << " " << f["MESSAGE"] << "\n";
  expect_members_agree(all_members(), "after the switchover");
  admin_on(new_primary);
  finish(*s, "switchover");
}

// A session of the mariadb client on a member holding LOCK TABLES `table`
// READ until it ends: the member's applier waits there for any write to
// the table from another member, and applies nothing after it.
class HeldReadLock {
 public:
  static std::expected<HeldReadLock, std::string> take(const Member& m, const std::string& table) {
    // A client that ended early must fail the test, not end it by SIGPIPE.
    (void)signal(SIGPIPE, SIG_IGN);
    FILE* client = popen(
        ("mariadb --no-defaults -uroot -N -B --socket=" + shell_quote(m.socket) + " >/dev/null")
            .c_str(),
        "we");
    if (client == nullptr) return std::unexpected("the mariadb client did not start");
    HeldReadLock held(client);
    const std::string lock = "LOCK TABLES " + table + " READ;\n";
    if (std::fputs(lock.c_str(), client) < 0 || std::fflush(client) != 0) {
      return std::unexpected("the mariadb client took no statement");
    }
    if (!gdtest::eventually([&] { return held_locks(m, table, "GRANTED") == "1"; }, kLong, 50ms)) {
      return std::unexpected("the lock on " + table + " was never granted");
    }
    return held;
  }
  // The metadata locks on `table` (db.name) of `status` on `m`.
  static std::string held_locks(const Member& m, const std::string& table, const char* status) {
    const std::size_t dot = table.find('.');
    return value_on(
        m, "SELECT COUNT(*) FROM performance_schema.metadata_locks WHERE OBJECT_SCHEMA = " +
               sql_literal(table.substr(0, dot)) + " AND OBJECT_NAME = " +
               sql_literal(table.substr(dot + 1)) + " AND LOCK_STATUS = " + sql_literal(status));
  }
  HeldReadLock(HeldReadLock&& other) noexcept : client_(std::exchange(other.client_, nullptr)) {}
  HeldReadLock& operator=(HeldReadLock&&) = delete;
  HeldReadLock(const HeldReadLock&) = delete;
  HeldReadLock& operator=(const HeldReadLock&) = delete;
  ~HeldReadLock() { (void)release(); }

  // Ends the session, and with it the lock; false when the client failed.
  bool release() {
    if (client_ == nullptr) return false;
    const int status = pclose(std::exchange(client_, nullptr));
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

 private:
  explicit HeldReadLock(FILE* client) : client_(client) {}
  FILE* client_ = nullptr;
};

// Every member takes writes; an update of the service's member fails
// certification when a write of the same row from another member was
// certified before it but not yet applied there. The service's member is
// held behind: a read lock there stops its applier at the other member's
// transaction, which writes a table of its own first and then the day rows
// of a few meters, so that every update of the service to those rows meets
// the conflict, however fast the machine. A race with a member busy
// applying would not do: nothing makes the service's commits wait behind
// what its member applies, so whether the service reaches the rows in time
// would depend on the machine.
TEST_F(GroupReplication, MultiPrimaryCertificationFailuresKeepTheirRows) {
  multi_primary();
  if (HasFatalFailure()) return;
  const Member& used = members_[0];  // Router's first
  const Member& other = members_[1];
  make_table(kManyPairs);
  // Meters in the middle of the pass; a meter is 50 pairs.
  constexpr long kFirstMeter = 20;
  constexpr long kLastMeter = 21;
  constexpr long kConflicting = (kLastMeter - kFirstMeter + 1) * 50;
  const std::string table = db_ + ".meterdatahour";
  const std::string ballast = db_ + ".ballast";
  // A column the service never reads, so that the other member's update
  // writes row images without touching what the service copies.
  admin_sql("ALTER TABLE " + table + " ADD COLUMN touched INT NOT NULL DEFAULT 0; CREATE TABLE " +
            ballast + " (id INT PRIMARY KEY, n INT NOT NULL); INSERT INTO " + ballast +
            " VALUES (1, 0)");
  ASSERT_TRUE(caught_up(other, {&used}));
  const auto conflicts = [&] {
    return std::atoll(
        value_on(
            used,
            "SELECT COUNT_CONFLICTS_DETECTED FROM "
            "performance_schema.replication_group_member_stats WHERE MEMBER_ID = @@server_uuid")
            .c_str());
  };
  const long long conflicts_before = conflicts();
  auto lock = HeldReadLock::take(used, ballast);
  ASSERT_TRUE(lock.has_value()) << lock.error();
  {
    const AdminOn on(other.socket, "");
    admin_sql("START TRANSACTION; UPDATE " + ballast + " SET n = n + 1; UPDATE " + table +
              " SET touched = 1 WHERE hour = 0 AND year = 2026 AND month = 1 AND day = 1 AND "
              "meter_id BETWEEN " +
              std::to_string(kFirstMeter) + " AND " + std::to_string(kLastMeter) + "; COMMIT");
  }
  // Committed where it was written; on the service's member its applier
  // waits for the lock.
  const std::string touched = "SELECT COUNT(*) FROM " + table + " WHERE touched = 1";
  ASSERT_EQ(value_on(other, touched), std::to_string(2 * kConflicting));
  ASSERT_TRUE(wait_until([&] { return HeldReadLock::held_locks(used, ballast, "PENDING") == "1"; }))
      << "the applier of " << used.address << " never reached the lock";
  ASSERT_EQ(value_on(used, touched), "0");

  PassReports reports;
  auto s = Service::start(group_options(reports.socket_path()));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports.until(*s, 1)) << seen(*s);
  ASSERT_TRUE(freeze_between_passes(*s)) << seen(*s);
  reports.collect();
  const std::string first = reports.all().front().line;
  const long failed = failed_updates(first);
  const long long detected = conflicts() - conflicts_before;
  const int kept = stale_day_rows();
  std::cout << "[gr] multi-primary: the day rows of " << kConflicting << " pairs written on "
            << other.address << "; " << detected << " conflicts detected on " << used.address
            << ", " << failed << " updates failed in the first pass, " << kept
            << " day rows kept:\n    " << first << "\n";
  // One update per pair, each refused at its member's certification; the
  // rest of the pass copied.
  EXPECT_EQ(detected, kConflicting) << "not every conflict was detected";
  EXPECT_EQ(failed, kConflicting) << first;
  EXPECT_EQ(kept, 2 * kConflicting) << first;

  // Once the member has applied the other's write, the next pass copies
  // what the conflicts cost, without a conflict.
  ASSERT_TRUE(lock->release());
  ASSERT_TRUE(caught_up(used, {&other}));
  const std::uint64_t released_after = reports.last();
  s->signal(SIGCONT);
  ASSERT_TRUE(reports.until(*s, released_after + 1)) << seen(*s);
  const std::string next = reports.all().back().line;
  std::cout << "    " << next << "\n";
  EXPECT_EQ(failed_updates(next), 0) << next;
  EXPECT_EQ(conflicts() - conflicts_before, detected) << next;
  ASSERT_TRUE(wait_asleep(*s));
  expect_members_agree(all_members(), "after the pass after the conflicts");
  admin_on(used);
  finish(*s, "multi-primary conflicts");
}

// A transaction held open on one member while writers on the other two
// insert rows of higher id at once, each row committed on its own, with ids
// interleaved. The held row commits two passes after the pass that copied
// the others.
TEST_F(GroupReplication, RowsCommittedOutOfIdOrderOnTwoMembers) {
  multi_primary();
  if (HasFatalFailure()) return;
  constexpr int kPairs = 200;
  const Member& used = members_[0];  // Router's first
  make_table(kPairs);
  PassReports reports;
  auto s = Service::start(group_options(reports.socket_path()));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports.until(*s, 1)) << seen(*s);
  ASSERT_EQ(untouched_day_rows(), 0);
  // Read on `used` once it has applied what `from` committed.
  const auto count_on = [&](const WritingMember& from, const std::string& where) {
    for (const Member& m : members_) {
      if (m.socket == from.socket) {
        EXPECT_TRUE(caught_up(used, {&m}));
      }
    }
    return std::atoi(
        value_on(used, "SELECT COUNT(*) FROM " + db_ + ".meterdatahour WHERE " + where).c_str());
  };
  const auto writing = [](const Member& m) { return WritingMember{m.address, m.socket}; };
  commit_late_across(*s, reports, kPairs, {writing(members_[0]), writing(members_[1])},
                     writing(members_[2]), count_on);
  if (HasFatalFailure()) return;
  std::cout << "[gr] the service on " << used.address << "\n";
  expect_members_agree(all_members(), "after a transaction held open two passes");
  admin_on(used);
  finish(*s, "rows out of id order");
}

}  // namespace
