// The real group_days binary against a three-node Galera cluster
// (scripts/galera-fixture) named by one host name that resolves to all
// three nodes: a big pass, the service's node killed between passes and in
// a pass, certification conflicts forced from another node, and the
// service's node cut off from the others. Afterwards no day row may be
// stale on any node that is part of the cluster: its value must be that of
// the last hourly row of its pair. Each pair has exactly one hourly row, so
// no later hour can hide a copy that was lost.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cluster.h"
#include "db.h"
#include "late_rows.h"
#include "meter_db.h"
#include "notify_listener.h"
#include "service.h"
#include "service_faults.h"

namespace {

using namespace std::chrono_literals;
using namespace gdtest;
using Clock = std::chrono::steady_clock;

// Distinctive, so that any trace of it in the output is found.
const char* const kPassword = "Galera7w-Pw/q3Zx:hidden";
const char* const kUser = "gd_galera";
const char* const kHost = "galera-nodes";
// Reads wait until the node has applied what the cluster committed before.
const char* const kCausal = "SET SESSION wsrep_sync_wait=1; ";

constexpr int kFewPairs = 30;
constexpr int kManyPairs = 3000;
// A pass over kManyPairs writes over 6000 marks; faults strike after these.
constexpr std::size_t kMidPass = 1500;
constexpr std::int64_t kFirstNewMeter = 5000;
// A lost node costs a pass or two; ten show a service that never recovers.
constexpr std::chrono::milliseconds kRecoveryBound = 10 * kFastPass;

struct Node {
  std::string address;
  std::string socket;
  std::string pid_file;
};

// From the fixture's env file: the nodes in their order.
std::vector<Node> cluster() {
  auto words = fixture_lists();
  std::vector<Node> nodes;
  const auto& addresses = words["GD_GALERA_ADDRESSES"];
  const auto& sockets = words["GD_GALERA_SOCKETS"];
  for (std::size_t i = 0; i < addresses.size() && i < sockets.size(); ++i) {
    const std::string dir = sockets[i].substr(0, sockets[i].rfind('/'));
    nodes.push_back({addresses[i], sockets[i], dir + "/mysqld.pid"});
  }
  return nodes;
}

// A status variable of `node`; empty when it does not answer.
std::string status(const Node& node, const std::string& name) {
  const AdminOn on(node.socket, "");
  auto [rc, out] = try_admin_sql("SHOW GLOBAL STATUS LIKE '" + name + "'");
  const auto tab = out.find('\t');
  if (rc != 0 || tab == std::string::npos) return "";
  return out.substr(tab + 1, out.find('\n') - tab - 1);
}

std::int64_t counter(const Node& node, const std::string& name) {
  return std::atoll(status(node, name).c_str());
}

// Synced in a primary component of `size` nodes.
bool synced(const Node& node, int size) {
  return status(node, "wsrep_local_state_comment") == "Synced" &&
         status(node, "wsrep_cluster_status") == "Primary" &&
         status(node, "wsrep_cluster_size") == std::to_string(size);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = kLong) {
  return gdtest::eventually(done, limit, 100ms);
}

// Starts the nodes that are down and waits for all three to be synced.
void fixture_start() {
  const TestDb& db = test_db();
  auto [rc, out] = run_shell(shell_quote(db.fixture) + " start " + shell_quote(db.dir) + " 2>&1");
  ASSERT_EQ(rc, 0) << out;
  std::cout << out;
}

// The node the service uses killed; the cluster goes on with the other two.
struct KillCase {
  const char* name;
  bool in_the_pass;  // else between two passes
};

class Galera : public ClusterTable {
 protected:
  Galera() : ClusterTable("galera", kUser, kPassword), nodes_(cluster()) {}

  void SetUp() override {
    ASSERT_EQ(nodes_.size(), 3U) << "no cluster: run the tests through ctest";
    bool whole = true;
    for (const Node& n : nodes_) whole = whole && synced(n, 3);
    if (!whole) fixture_start();
    admin_on(nodes_[0]);
    ServiceTable::SetUp();
  }

  void TearDown() override {
    for (const Node& n : nodes_) {
      const AdminOn on(n.socket, "");
      (void)try_admin_sql(
          "SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'; "
          "SET GLOBAL wsrep_retry_autocommit = 1");
    }
    bool whole = wait_until(
        [&] {
          for (const Node& n : nodes_) {
            if (!synced(n, 3)) return false;
          }
          return true;
        },
        30s);
    if (!whole) fixture_start();
  }

  // Admin statements to `n`, reads causal.
  void admin_on(const Node& n) {
    admin_.reset();
    admin_.emplace(n.socket, kCausal);
  }

  ServiceOptions cluster_options() {
    ServiceOptions o = options(test_db().port, kHost);
    std::string hosts = "127.0.0.1 localhost\n";
    for (const Node& n : nodes_) hosts += n.address + " " + kHost + "\n";
    o.hosts = hosts;
    o.env.push_back("NOTIFY_SOCKET=" + manager_.path());
    return o;
  }

  // The node the service's connections lead to, once it has one.
  const Node* service_node(Service& s) {
    const Node* found = nullptr;
    eventually(s, [&] {
      for (const PeerSocket& socket : sockets_of(s.pid())) {
        for (const Node& n : nodes_) {
          if (socket.peer == n.address) found = &n;
        }
      }
      return found != nullptr;
    });
    return found;
  }

  const Node& other_than(const Node& n) { return &n == nodes_.data() ? nodes_[1] : nodes_[0]; }

  // `count` new pairs, each with one hourly row and two day rows, with
  // ids above all others and meters before kNewMeter in the select.
  void add_pairs(int count) {
    std::vector<std::pair<std::int64_t, Row>> rows;
    for (int i = 0; i < count; ++i) {
      const std::int64_t meter = kFirstNewMeter + next_meter_++;
      const Row day{meter, 1, kDay.year, kDay.month, kDay.day, 0, 3, kUntouched};
      Row hourly = day;
      hourly.hour = 1;
      hourly.value = 20000 + next_id_;
      rows.push_back({next_id_++, hourly});
      rows.push_back({next_id_++, day});
      rows.push_back({next_id_++, day});
      rows.back().second.loginfo = 9;
    }
    insert(rows);
  }

  // Every node in the cluster holds an unchanged table apart from day
  // values, no stale day row, and the same rows as the others.
  void expect_nodes_agree(const std::vector<const Node*>& nodes, const char* when) {
    expect_members_agree(
        nodes.size(),
        [&](std::size_t i) {
          admin_on(*nodes[i]);
          return nodes[i]->address;
        },
        when);
  }

  void kill_the_service_node(const KillCase& c);

  std::vector<const Node*> all_nodes() const { return members_but(nodes_); }
  std::vector<const Node*> all_but(const Node& gone) const { return members_but(nodes_, &gone); }

  std::vector<Node> nodes_;
  std::optional<AdminOn> admin_;
  // The service's reports of its passes, which count them.
  NotifyListener manager_;
  int next_meter_ = 0;
};

TEST_F(Galera, ManyRowsReachEveryNode) {
  make_table(kManyPairs);
  const auto began = Clock::now();
  auto s = Service::start(cluster_options());
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(wait_asleep(*s)) << seen(*s);
  const std::chrono::duration<double> took = Clock::now() - began;
  EXPECT_EQ(untouched_day_rows(), 0);
  // One update per accepted row: every pair and kNewMeter.
  const int updates = kManyPairs + 1;
  std::cout << "[galera] one pass over " << updates << " rows took " << took.count()
            << " s from the start: " << static_cast<int>(updates / took.count())
            << " updates per second\n";
  expect_nodes_agree(all_nodes(), "after a pass with many rows");
  admin_on(nodes_[0]);
  expect_next_pass_copies(*s);
  finish(*s, "many rows");
}

void Galera::kill_the_service_node(const KillCase& c) {
  make_table(c.in_the_pass ? kManyPairs : kFewPairs);
  auto s = Service::start(cluster_options());
  ASSERT_TRUE(s.has_value()) << s.error();
  // The service is stopped for the kill, so that the statement it sends
  // next meets the broken connection, whatever the timing.
  if (c.in_the_pass) {
    ASSERT_TRUE(s->wait_for(
        [](const std::string&, const std::string& err) { return err.size() >= kMidPass; }, kLong))
        << seen(*s);
    s->signal(SIGSTOP);
  } else {
    ASSERT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << seen(*s);
    ASSERT_TRUE(freeze_between_passes(*s));
  }
  ASSERT_TRUE(wait_until([&] { return process_state(s->pid()) == 'T'; }));
  (void)manager_.drain();
  const Node* victim = service_node(*s);
  ASSERT_NE(victim, nullptr) << "the service holds no connection to a node";
  const pid_t pid = static_cast<pid_t>(std::atol(read_text_file(victim->pid_file).c_str()));
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  ASSERT_TRUE(wait_until([&] { return !running(pid); }));
  admin_on(other_than(*victim));
  if (!c.in_the_pass) {
    ASSERT_TRUE(wait_until([&] { return synced(other_than(*victim), 2); }));
    add_pairs(kFewPairs);  // what the passes after the kill must copy
  }
  s->signal(SIGCONT);
  const bool recovered = eventually(*s, [&] { return stale_day_rows() == 0; }, kRecoveryBound);
  EXPECT_TRUE(recovered) << "day rows still stale: " << stale_day_rows() << "\n" << seen(*s);
  ASSERT_TRUE(wait_asleep(*s));
  // The pass the kill broke is among them when it struck in one.
  const auto reports = pass_reports(manager_.drain());
  std::cout << "[galera] " << c.name << ": killed node " << victim->address << ", "
            << (recovered ? "recovered after " + std::to_string(reports.size()) + " passes:"
                          : std::string("not recovered:"))
            << "\n";
  print_reports(reports);
  expect_nodes_agree(all_but(*victim), c.name);
  // The killed node rejoins and takes over the others' rows.
  fixture_start();
  expect_nodes_agree(all_nodes(), "after the killed node rejoined");
  admin_on(nodes_[0]);
  expect_next_pass_copies(*s);
  finish(*s, c.name);
}

TEST_F(Galera, NodeKilledBetweenPasses) { kill_the_service_node({"killed between passes", false}); }

TEST_F(Galera, NodeKilledInThePass) { kill_the_service_node({"killed in the pass", true}); }

// Galera orders every commit cluster-wide; an update of the service's node
// fails certification when a write of the same row from another node was
// ordered before it but not yet applied there. Each round a big write to
// another table from the other node keeps the service's node applying,
// and the service's next commit waits behind it; meanwhile the other node
// reads how far the service has copied and writes the day rows just ahead
// of it, the farthest first, so that the service's node applies last the
// rows the service writes next. The service's place is read while its
// commit waits: read before the big write, it would be off by as much as
// the service copies meanwhile, which depends on the machine.
TEST_F(Galera, CertificationConflictsFromAnotherNode) {
  // The ids after the service's last copied day row whose day rows each
  // round writes: more than the service gets to while they are applied.
  constexpr int kAheadIds = 800;
  make_table(kFewPairs);
  // A column the service never reads, so that the other node's updates
  // write row images without touching what the service copies.
  admin_sql("ALTER TABLE " + db_ + ".meterdatahour ADD COLUMN touched INT NOT NULL DEFAULT 0; " +
            "CREATE TABLE " + db_ + ".ballast (id INT PRIMARY KEY, n INT NOT NULL); " +
            "INSERT INTO " + db_ + ".ballast SELECT seq, 0 FROM " + db_ + ".seq_1_to_100000");
  // Autocommit statements that lose certification fail instead of being
  // tried again by the server.
  for (const Node& n : nodes_) {
    const AdminOn on(n.socket, "");
    admin_sql("SET GLOBAL wsrep_retry_autocommit = 0");
  }
  auto s = Service::start(cluster_options());
  ASSERT_TRUE(s.has_value()) << s.error();
  const Node* used = service_node(*s);
  ASSERT_NE(used, nullptr) << seen(*s);
  const Node& other = other_than(*used);
  // The rounds begin with the pass that copies the many rows, however long
  // the service took to start.
  ASSERT_TRUE(freeze_between_passes(*s)) << seen(*s);
  add_pairs(kManyPairs);
  const std::int64_t failures_before = counter(*used, "wsrep_local_cert_failures");
  const std::int64_t aborts_before = counter(*used, "wsrep_local_bf_aborts");
  const auto service_conflicts = [&] {
    return counter(*used, "wsrep_local_cert_failures") - failures_before +
           counter(*used, "wsrep_local_bf_aborts") - aborts_before;
  };
  const std::string table = db_ + ".meterdatahour";
  const std::string day_rows = " WHERE hour = 0 AND year = " + std::to_string(kDay.year) +
                               " AND month = " + std::to_string(kDay.month) +
                               " AND day = " + std::to_string(kDay.day) + " AND meter_id < " +
                               std::to_string(kNewMeter);
  const std::string ballast = "UPDATE " + db_ + ".ballast SET n = n + 1;\n";
  const std::string at = "SET @at = (SELECT MAX(id) FROM " + table + day_rows + " AND value <> " +
                         std::to_string(kUntouched) + ");\n";
  const std::string ahead = "UPDATE " + table + " SET touched = 1 - touched" + day_rows +
                            " AND id > @at AND id <= @at + " + std::to_string(kAheadIds) +
                            " ORDER BY id DESC;\n";
  const std::string round = "SET SESSION wsrep_retry_autocommit = 0;\n" + ballast + at + ahead;
  (void)manager_.drain();
  const std::size_t output_before = s->err().size();
  s->signal(SIGCONT);
  ASSERT_TRUE(s->wait_for(
      [&](const std::string&, const std::string& err) { return err.size() > output_before; },
      kLong))
      << seen(*s);
  std::vector<std::string> datagrams;
  std::size_t refused = 0;
  int rounds = 0;
  std::int64_t conflicts = 0;
  // Until the service's node counts a conflict (a round's conflict may
  // come after its statements have returned) or the pass is over.
  const auto deadline = Clock::now() + kLong;
  while (conflicts == 0 && pass_reports(datagrams).empty() && running(s->pid()) &&
         Clock::now() < deadline) {
    auto [rc, out] = run_shell(
        "mariadb --no-defaults --default-character-set=utf8mb4 -uroot -N -B --force --socket=" +
        shell_quote(other.socket) + " -e " + shell_quote(round) + " 2>&1");
    refused += count_of(out, "ERROR 1213");
    ++rounds;
    s->drain();
    for (std::string& d : manager_.drain()) datagrams.push_back(std::move(d));
    conflicts = service_conflicts();
  }
  ASSERT_TRUE(wait_asleep(*s)) << seen(*s);
  conflicts = service_conflicts();
  std::cout << "[galera] conflicts: " << rounds << " rounds of updates from " << other.address
            << ", " << refused << " of them refused with 1213; the service's node " << used->address
            << " aborted " << conflicts << " of its transactions\n";
  for (std::string& d : manager_.drain()) datagrams.push_back(std::move(d));
  const auto reports = pass_reports(datagrams);
  const long failed = failed_updates(reports);
  std::cout << "[galera] the service saw " << failed << " updates fail:\n";
  print_reports(reports);
  EXPECT_GT(conflicts, 0) << "no update of the service met a conflict";
  EXPECT_GT(failed, 0) << "the service's reports show no failed update";
  admin_on(other);
  admin_sql("UPDATE " + db_ + ".meterdatahour SET touched = 0");
  // The next pass copies what the conflicts cost: the second report from
  // now is of a pass begun after the reset, whatever ran meanwhile.
  (void)manager_.drain();
  for (int reports = 0; reports < 2;) {
    const std::optional<std::string> d = manager_.next(*s);
    ASSERT_TRUE(d.has_value()) << seen(*s);
    if (d.value_or("").starts_with("STATUS=pass ")) ++reports;
  }
  ASSERT_TRUE(wait_asleep(*s));
  expect_nodes_agree(all_nodes(), "after the pass after the conflicts");
  finish(*s, "certification conflicts");
}

TEST_F(Galera, IsolatedNodeLeftForTheHealthyOnes) {
  make_table(kFewPairs);
  auto s = Service::start(cluster_options());
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << seen(*s);
  const Node* cut = service_node(*s);
  ASSERT_NE(cut, nullptr) << seen(*s);
  {
    const AdminOn on(cut->socket, "");
    admin_sql("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=1'");
  }
  const Node& healthy = other_than(*cut);
  admin_on(healthy);
  ASSERT_TRUE(wait_until(
      [&] { return synced(healthy, 2) && status(*cut, "wsrep_cluster_status") != "Primary"; }));
  // Inserted between two passes, so that every pass counted after it
  // could see the rows.
  ASSERT_TRUE(freeze_between_passes(*s));
  add_pairs(kFewPairs);
  (void)manager_.drain();
  s->signal(SIGCONT);
  // Two passes are required; a few more show whether it comes late or never.
  const bool copied = eventually(*s, [&] { return stale_day_rows() == 0; }, 5 * kFastPass);
  ASSERT_TRUE(wait_asleep(*s));
  const auto reports = pass_reports(manager_.drain());
  std::cout << "[galera] isolated node " << cut->address << ": new rows "
            << (copied ? "copied after " + std::to_string(reports.size()) + " passes:"
                       : std::string("never copied:"))
            << "\n";
  print_reports(reports);
  EXPECT_TRUE(copied) << seen(*s);
  EXPECT_LE(reports.size(), 2U) << seen(*s);
  expect_nodes_agree(all_but(*cut), "with a node isolated");
  {
    const AdminOn on(cut->socket, "");
    admin_sql("SET GLOBAL wsrep_provider_options = 'gmcast.isolate=0'");
  }
  ASSERT_TRUE(wait_until([&] { return synced(*cut, 3); })) << "the isolated node did not rejoin";
  expect_nodes_agree(all_nodes(), "after the isolation ended");
  admin_on(nodes_[0]);
  expect_next_pass_copies(*s);
  finish(*s, "isolated node");
}

// A transaction held open on one node while writers on the other two
// insert rows of higher id at once, each row committed on its own, with ids
// interleaved as the nodes' auto_increment_offset would have them. The held
// row commits two passes after the pass that copied the others.
TEST_F(Galera, TransactionHeldOpenOnOneNodeCommittedLate) {
  constexpr int kPairs = 200;
  make_table(kPairs);
  PassReports reports;
  ServiceOptions o = cluster_options();
  for (std::string& e : o.env) {
    if (e.starts_with("NOTIFY_SOCKET=")) e = "NOTIFY_SOCKET=" + reports.socket_path();
  }
  auto s = Service::start(o);
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(reports.until(*s, 1)) << seen(*s);
  ASSERT_EQ(untouched_day_rows(), 0);
  const Node* used = service_node(*s);
  ASSERT_NE(used, nullptr) << seen(*s);
  // Read on the service's node, once it has taken in what the others committed.
  const auto count_on = [&](const WritingMember&, const std::string& where) {
    const AdminOn on(used->socket, kCausal);
    return std::atoi(
        admin_sql("SELECT COUNT(*) FROM " + db_ + ".meterdatahour WHERE " + where).c_str());
  };
  const auto writing = [&](const Node& n) { return WritingMember{n.address, n.socket}; };
  commit_late_across(*s, reports, kPairs, {writing(nodes_[0]), writing(nodes_[1])},
                     writing(nodes_[2]), count_on);
  if (HasFatalFailure()) return;
  std::cout << "[galera] the service on " << used->address << "\n";
  expect_nodes_agree(all_nodes(), "after a transaction held open two passes");
  admin_on(nodes_[0]);
  finish(*s, "transaction held open");
}

}  // namespace
