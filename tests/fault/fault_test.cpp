// The real group_days binary through the faults an operator meets: a server
// that is down, restarted, killed or frozen, a connection reset, a full
// server, a wrong password fixed while the service runs. After each the
// service must still run, have changed nothing but day values (each to a
// value an hourly row of its pair carries), and copy a new hourly row at
// its next pass. Its output must never show the password.
//
// Passes are 300 s apart, so the unchanged binary runs under libfaketime
// (LD_PRELOAD) with its clock 100 times faster: the monotonic
// clock_nanosleep between passes then lasts 3 s. The 600 s stall bound is
// not on that clock but in the kernel (SO_RCVTIMEO/SO_SNDTIMEO), which
// libfaketime cannot touch; the frozen-server case checks that the bound
// is set on the service's sockets, and the client's own tests see it fire
// with a shorter bound.
//
// These tests kill and freeze the server and fill its connection slots, so
// they run against a private server (tests/fault/CMakeLists.txt) and leave
// the shared one alone.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "day_pass.h"
#include "day_text.h"
#include "db.h"
#include "local_date.h"
#include "meter_db.h"
#include "mysql.h"
#include "reset_relay.h"
#include "service.h"

namespace {

using namespace std::chrono_literals;
using gdtest::admin_sql;
using gdtest::Service;

// Distinctive, so that any trace of it in the output is found.
const char* const kPassword = "Fault9f-Pw/x7Qz:unseen";
const char* const kUser = "gd_fault";

// The fake clock starts at 01:00 UTC, so about 23 real minutes pass before
// its date changes; every service here is stopped long before.
const localdate::Date kDay{2026, 1, 1};
const localdate::Date kDayBefore{2025, 12, 31};
const char* const kFakeTime = "FAKETIME=@2026-01-01 01:00:00 x100";
constexpr std::int64_t kNewMeter = 9999;  // last in the select's order
constexpr std::int64_t kUntouched = -1;   // day rows start with it

// The pause between passes on the fast clock.
constexpr std::chrono::milliseconds kFastPass{3000};
// For waits on conditions: far beyond what any of them takes.
constexpr auto kLong = 180s;

// One row of meterdatahour; the tables here hold no NULL.
struct Row {
  std::int64_t meter = 0, param = 0, year = 0, month = 0, day = 0, hour = 0, loginfo = 0, value = 0;
  bool same_but_value(const Row& o) const {
    return meter == o.meter && param == o.param && year == o.year && month == o.month &&
           day == o.day && hour == o.hour && loginfo == o.loginfo;
  }
};
using Table = std::map<std::int64_t, Row>;

std::pair<int, std::string> run_shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return {-1, out};
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  return {pclose(p), out};
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// --- the server --------------------------------------------------------

pid_t server_pid() {
  return static_cast<pid_t>(std::atol(read_file(gdtest::test_db().dir + "/mysqld.pid").c_str()));
}

// The server's process given `sig`; its pid, or -1 when there is none or
// the signal could not be sent.
pid_t signal_server(int sig) {
  const pid_t server = server_pid();
  return server > 0 && kill(server, sig) == 0 ? server : -1;
}

bool server_answers() {
  return run_shell("timeout 20 mariadb-admin --no-defaults -uroot --socket='" +
                   gdtest::test_db().socket + "' ping >/dev/null 2>&1")
             .first == 0;
}

void fixture(const std::string& command) {
  const gdtest::TestDb& db = gdtest::test_db();
  auto [rc, out] = run_shell("'" + db.fixture + "' " + command + " '" + db.dir + "' 2>&1");
  ASSERT_EQ(rc, 0) << command << ": " << out;
}

// --- the service's process ---------------------------------------------

// The state letter of /proc/PID/stat; 0 when the process is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close_paren = stat.rfind(')');
  return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '\0'
                                                                            : stat[close_paren + 2];
}

bool running(pid_t pid) {
  const char s = process_state(pid);
  return s != 0 && s != 'Z' && s != 'X';
}

// Only the sleep between passes blocks in clock_nanosleep.
bool asleep(pid_t pid) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long nr = -1;
  in >> nr;
  return nr == SYS_clock_nanosleep;
}

bool wait_asleep(Service& s) {
  for (int i = 0; i < 100; ++i) {
    if (!s.wait_for([&](const std::string&, const std::string&) { return asleep(s.pid()); },
                    kLong)) {
      return false;
    }
    // What it wrote before it slept may still be in the pipe.
    s.wait_for([](const std::string&, const std::string&) { return false; }, 200ms);
    if (asleep(s.pid())) return true;
  }
  return false;
}

// Blocked reading descriptor `fd`.
bool reading(pid_t pid, int fd) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
  long nr = -1;
  std::string arg;
  in >> nr >> arg;
  return (nr == SYS_read || nr == SYS_recvfrom) && std::strtol(arg.c_str(), nullptr, 16) == fd;
}

// Lets the service run for `d` while collecting its output.
void let_run(Service& s, std::chrono::milliseconds d) {
  s.wait_for([](const std::string&, const std::string&) { return false; }, d);
}

// Polls `done` (which may query the server) a few times a second.
bool eventually(Service& s, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kLong;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline || !running(s.pid())) return false;
    let_run(s, 250ms);
  }
  return true;
}

// Stops the service while it sleeps between passes, so that nothing it
// does can meet what the test does meanwhile.
bool freeze_between_passes(Service& s) {
  for (int i = 0; i < 20; ++i) {
    if (!wait_asleep(s)) return false;
    s.signal(SIGSTOP);
    if (!s.wait_for(
            [&](const std::string&, const std::string&) { return process_state(s.pid()) == 'T'; },
            kLong)) {
      return false;
    }
    if (asleep(s.pid())) return true;
    s.signal(SIGCONT);  // caught at the start of a pass; try again
  }
  return false;
}

// The service's stderr split into its parts: runs of marks, client lines.
struct Piece {
  bool line = false;
  std::string text;
  bool operator==(const Piece&) const = default;
};

std::vector<Piece> pieces(const std::string& err) {
  std::vector<Piece> out;
  std::size_t at = 0;
  while (at < err.size()) {
    if (err.compare(at, 8, "[mysql] ") == 0) {
      const std::size_t end = err.find('\n', at);
      const std::size_t stop = end == std::string::npos ? err.size() : end + 1;
      out.push_back({true, err.substr(at, stop - at)});
      at = stop;
      continue;
    }
    const std::size_t next = err.find("[mysql] ", at);
    const std::size_t stop = next == std::string::npos ? err.size() : next;
    out.push_back({false, err.substr(at, stop - at)});
    at = stop;
  }
  return out;
}

std::vector<std::string> client_lines(const std::string& err) {
  std::vector<std::string> lines;
  for (const Piece& p : pieces(err)) {
    if (p.line) lines.push_back(p.text);
  }
  return lines;
}

bool closed_connection_line(const std::string& line) {
  return line.ends_with("unexpected EOF\n") ||
         line.find("Connection reset by peer") != std::string::npos ||
         line.find("Broken pipe") != std::string::npos;
}

struct PeerSocket {
  int fd = -1;  // the number in the service's table
  int local_port = 0;
  long receive_bound = 0;  // SO_RCVTIMEO, SO_SNDTIMEO, in seconds
  long send_bound = 0;
};

// The TCP sockets of `pid`, looked at through copies of its descriptors.
std::vector<PeerSocket> sockets_of(pid_t pid) {
  std::vector<PeerSocket> found;
  // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return found;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::error_code link_ec;
    const auto target = std::filesystem::read_symlink(entry.path(), link_ec);
    if (link_ec || !target.string().starts_with("socket:")) continue;
    PeerSocket s;
    s.fd = std::atoi(entry.path().filename().c_str());
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, s.fd, 0));
    if (fd < 0) continue;
    timeval rcv{};
    timeval snd{};
    sockaddr_in local{};
    socklen_t len = sizeof rcv;
    (void)getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
    len = sizeof snd;
    (void)getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      s.local_port = ntohs(local.sin_port);
    }
    s.receive_bound = rcv.tv_sec;
    s.send_bound = snd.tv_sec;
    found.push_back(s);
    close(fd);
  }
  close(pidfd);
  return found;
}

constexpr int kFewPairs = 30;
constexpr int kManyPairs = 2000;
// A pass over kManyPairs writes over 4000 marks; faults strike after these.
constexpr std::size_t kMidPass = 600;

// --- the scenarios' common part ------------------------------------------

class Fault : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!server_answers()) fixture("restart");
    db_ =
        std::string("gd_fault_") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }

  void TearDown() override {
    // A failed case may leave the server frozen, stopped or full.
    if (const pid_t pid = server_pid(); pid > 0) kill(pid, SIGCONT);
    if (!server_answers()) fixture("restart");
    admin_sql("SET GLOBAL max_connections = 151");
  }

  // `pairs` meters/parameters, each with one hourly row and two day rows
  // (two sources), rows the service must leave alone, and the pair of
  // kNewMeter whose hourly row has the largest id and comes last in the
  // select, so that a full pass leaves the watermark at the largest id.
  // The pairs' ids fall as the select goes on, so a watermark moved past a
  // row that was never copied hides it from every later pass.
  void make_table(int pairs, const std::string& password = kPassword) {
    gdtest::create_meter_db(db_, gdtest::ColumnType::integer);
    gdtest::create_grouper(kUser, password, db_);
    std::vector<std::pair<std::int64_t, Row>> rows;
    const auto add = [&](std::int64_t meter, std::int64_t param, const localdate::Date& d,
                         std::int64_t hour, std::int64_t loginfo, std::int64_t value) {
      rows.push_back({next_id_++, Row{meter, param, d.year, d.month, d.day, hour, loginfo, value}});
    };
    for (int i = pairs - 1; i >= 0; --i) add(1 + i / 50, 1 + i % 50, kDay, 1, 3, 1000 + i);
    for (int i = 0; i < pairs; ++i) {
      add(1 + i / 50, 1 + i % 50, kDay, 0, 3, kUntouched);
      add(1 + i / 50, 1 + i % 50, kDay, 0, 9, kUntouched);
    }
    add(1, 1, kDay, 2, 2, 777);        // another source
    add(1, 1, kDayBefore, 1, 3, 888);  // another date
    add(1, 1, kDayBefore, 0, 3, kUntouched);
    add(kNewMeter, 1, kDay, 0, 3, kUntouched);
    add(kNewMeter, 1, kDay, 0, 9, kUntouched);
    add(kNewMeter, 1, kDay, next_hour_++, 3, 5000);
    insert(rows);
  }

  void insert(const std::vector<std::pair<std::int64_t, Row>>& rows) {
    // In slices: the admin shell takes the statement as one argument.
    std::vector<gdtest::MeterRow> slice;
    const auto flush = [&] {
      if (!slice.empty()) gdtest::insert_rows(db_, slice);
      slice.clear();
    };
    for (const auto& [id, r] : rows) {
      expected_[id] = r;
      const auto t = [](std::int64_t v) { return std::to_string(v); };
      slice.push_back({t(id), t(r.meter), t(r.value), t(r.param), t(r.year), t(r.month), t(r.day),
                       t(r.hour), t(r.loginfo)});
      if (slice.size() == 500) flush();
    }
    flush();
  }

  // A new hourly row of kNewMeter, in an hour of its own, with the largest
  // id; gives its value.
  std::int64_t add_new_hourly_row() {
    const std::int64_t value = 6000 + next_id_;
    insert(
        {{next_id_++, Row{kNewMeter, 1, kDay.year, kDay.month, kDay.day, next_hour_++, 3, value}}});
    return value;
  }

  Table read_table() {
    Table t;
    std::istringstream in(admin_sql(
        "SELECT id, meter_id, parameter_id, year, month, day, hour, loginfo_id, value FROM " + db_ +
        ".meterdatahour ORDER BY id"));
    std::int64_t id = 0;
    Row r;
    while (in >> id >> r.meter >> r.param >> r.year >> r.month >> r.day >> r.hour >> r.loginfo >>
           r.value) {
      t[id] = r;
    }
    return t;
  }

  std::string new_meter_day_values() {
    return gdtest::day_values(db_, std::to_string(kNewMeter), "1",
                              "year=2026 and month=1 and day=1");
  }

  // Day rows of today still at kUntouched.
  int untouched_day_rows() {
    return std::atoi(admin_sql("SELECT COUNT(*) FROM " + db_ +
                               ".meterdatahour WHERE hour = 0 AND year = 2026 AND value = " +
                               std::to_string(kUntouched))
                         .c_str());
  }

  // Today's day rows that do not hold the value of the last hourly row of
  // their pair: rows a fault has left wrong.
  int stale_day_rows() {
    const std::string t = db_ + ".meterdatahour";
    return std::atoi(
        admin_sql("SELECT COUNT(*) FROM " + t + " d JOIN " + t +
                  " h ON h.meter_id = d.meter_id AND h.parameter_id = d.parameter_id AND h.year ="
                  " d.year AND h.month = d.month AND h.day = d.day AND h.loginfo_id = 3 AND"
                  " h.hour = (SELECT MAX(hour) FROM " +
                  t +
                  " l WHERE l.meter_id = d.meter_id AND l.parameter_id = d.parameter_id AND"
                  " l.year = d.year AND l.month = d.month AND l.day = d.day AND l.loginfo_id = 3)"
                  " WHERE d.hour = 0 AND d.year = 2026 AND d.month = 1 AND d.day = 1 AND"
                  " d.value <> h.value")
            .c_str());
  }

  // Once the server is back: every day row right again. Says how long that
  // took, in passes of the fast clock.
  void expect_no_stale_row(Service& s, const char* scenario) {
    const auto from = std::chrono::steady_clock::now();
    const bool clean = eventually(s, [&] { return stale_day_rows() == 0; });
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - from);
    EXPECT_TRUE(clean) << stale_day_rows() << " day rows stale: " << s.err();
    std::cout << "[fault] " << scenario << ": " << stale_day_rows()
              << " day rows stale after recovery, reached in " << took.count() << " ms (passes "
              << kFastPass.count() << " ms apart)\n";
  }

  // No row inserted or deleted, no hourly row changed, each changed day row
  // holds the value of an hourly row the service may accept for its pair
  // and date. Gives the number of day rows changed.
  int check_table() {
    const Table now = read_table();
    // The values the accepted hourly rows carry, by meter, parameter, date.
    std::map<std::array<std::int64_t, 5>, std::set<std::int64_t>> carried;
    for (const auto& [id, h] : now) {
      if (h.hour > 0 && h.loginfo == 3 && h.meter != 0 && h.param != 0) {
        carried[{h.meter, h.param, h.year, h.month, h.day}].insert(h.value);
      }
    }
    EXPECT_EQ(now.size(), expected_.size()) << "rows were inserted or deleted";
    int changed = 0;
    for (const auto& [id, want] : expected_) {
      const auto it = now.find(id);
      if (it == now.end()) {
        ADD_FAILURE() << "row " << id << " was deleted";
        continue;
      }
      const Row& got = it->second;
      EXPECT_TRUE(got.same_but_value(want)) << "row " << id << " changed beyond its value";
      if (got.value == want.value) continue;
      if (want.hour != 0) {
        ADD_FAILURE() << "hourly row " << id << " changed to " << got.value;
        continue;
      }
      ++changed;
      const auto& values = carried[{got.meter, got.param, got.year, got.month, got.day}];
      EXPECT_TRUE(values.contains(got.value))
          << "day row " << id << " holds " << got.value
          << ", which no accepted hourly row of its pair carries";
    }
    for (const auto& [id, r] : now) {
      EXPECT_TRUE(expected_.contains(id)) << "row " << id << " was inserted";
    }
    return changed;
  }

  gdtest::ServiceOptions options(const std::string& port) {
    gdtest::ServiceOptions o;
    o.settings = gdtest::settings_file(port, kUser, kPassword, db_);
    o.env = {"TZ=UTC", std::string("LD_PRELOAD=") + GD_FAKETIME_LIB, kFakeTime};
    // The sanitizers' runtime objects to a library loaded before it.
    std::string asan = "verify_asan_link_order=0";
    if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
    o.env.push_back("ASAN_OPTIONS=" + asan);
    if (const char* given = std::getenv("UBSAN_OPTIONS")) {
      o.env.push_back(std::string("UBSAN_OPTIONS=") + given);
    }
    return o;
  }

  // A new hourly row, added after the service's last pass (which left the
  // watermark at the largest id), is the only row the next pass selects:
  // that pass writes exactly its marks and copies its value.
  void expect_next_pass_copies(Service& s) {
    ASSERT_TRUE(wait_asleep(s)) << s.err();
    const std::size_t before = s.err().size();
    const std::int64_t last_id = next_id_ - 1;
    const std::int64_t value = add_new_hourly_row();
    const std::size_t marks = gdtest::delivered_rows(db_, gdtest::select_text(kDay, last_id));
    ASSERT_GT(marks, 0U);
    ASSERT_TRUE(s.wait_for(
        [&](const std::string&, const std::string& err) { return err.size() >= before + marks; },
        kLong))
        << s.err().substr(before);
    ASSERT_TRUE(wait_asleep(s));
    EXPECT_EQ(s.err().substr(before), std::string(marks, '.'))
        << "the next pass did not deliver just the new row";
    const std::string v = std::to_string(value) + "\n";
    EXPECT_EQ(new_meter_day_values(), v + v);
  }

  // The service over kManyPairs, kMidPass marks into its first pass.
  std::expected<Service, std::string> start_into_a_long_pass() {
    make_table(kManyPairs);
    auto s = Service::start(options(gdtest::test_db().port));
    if (s && !s->wait_for(
                 [](const std::string&, const std::string& err) { return err.size() >= kMidPass; },
                 kLong)) {
      return std::unexpected("never reached the middle of a pass: " + s->err());
    }
    return s;
  }

  // Once the fault is over: a new row reaches the day rows in the end, and
  // the row after it by the next pass.
  void expect_recovery(Service& s) {
    const std::int64_t value = add_new_hourly_row();
    const std::string v = std::to_string(value) + "\n";
    EXPECT_TRUE(eventually(s, [&] { return new_meter_day_values() == v + v; }))
        << "not recovered: " << s.err();
    expect_next_pass_copies(s);
  }

  // The service still runs, changed only what it may, and never shows the
  // password; ends it.
  void finish(Service& s, const char* scenario) {
    EXPECT_TRUE(running(s.pid())) << "the service ended";
    const int changed = check_table();
    s.signal(SIGTERM);
    const gdtest::ServiceResult r = s.finish(10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.signal, SIGTERM);
    EXPECT_EQ(r.out, "") << "stdout, where the password must not show either";
    EXPECT_EQ(r.err.find(kPassword), std::string::npos) << "password on stderr";
    std::size_t marks = 0;
    for (const Piece& p : pieces(r.err)) {
      if (!p.line) marks += p.text.size();
    }
    std::cout << "[fault] " << scenario << ": " << marks << " marks, " << changed
              << " day rows changed, client lines:\n";
    for (const std::string& line : client_lines(r.err)) std::cout << "    " << line;
  }

  std::string db_;
  Table expected_;
  std::int64_t next_id_ = 1;
  std::int64_t next_hour_ = 1;
};

TEST_F(Fault, ServerDownAtStartThenUp) {
  make_table(kFewPairs);
  fixture("stop");
  auto s = Service::start(options(gdtest::test_db().port));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(wait_asleep(*s));
  let_run(*s, 7s);  // a few more passes against the closed port
  EXPECT_TRUE(running(s->pid()));
  EXPECT_EQ(s->err(), "") << "a refused connection is not reported";
  fixture("restart");
  EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  expect_recovery(*s);
  EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
  finish(*s, "server down at start");
}

TEST_F(Fault, ServerRestartedBetweenPasses) {
  make_table(kFewPairs);
  auto s = Service::start(options(gdtest::test_db().port));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  // A pass with rows leaves two idle connections.
  ASSERT_TRUE(freeze_between_passes(*s));
  EXPECT_EQ(sockets_of(s->pid()).size(), 2U);
  fixture("restart");
  const std::size_t before = s->err().size();
  const std::int64_t value = add_new_hourly_row();
  const std::size_t marks = gdtest::delivered_rows(db_, gdtest::select_text(kDay, next_id_ - 2));
  s->signal(SIGCONT);
  // Each pass either fails with a client line or writes marks: the first
  // two after the restart fail on the two stale connections, the third
  // opens a new one and copies.
  ASSERT_TRUE(s->wait_for(
      [&](const std::string&, const std::string& err) {
        const auto p = pieces(err.substr(before));
        return !p.empty() && !p.back().line && p.back().text.size() >= marks;
      },
      kLong))
      << s->err().substr(before);
  ASSERT_TRUE(wait_asleep(*s));
  const auto after = pieces(s->err().substr(before));
  ASSERT_EQ(after.size(), 3U) << s->err().substr(before);
  EXPECT_TRUE(after[0].line && closed_connection_line(after[0].text)) << after[0].text;
  EXPECT_TRUE(after[1].line && closed_connection_line(after[1].text)) << after[1].text;
  EXPECT_EQ(after[2], (Piece{false, std::string(marks, '.')}));
  const std::string v = std::to_string(value) + "\n";
  EXPECT_EQ(new_meter_day_values(), v + v);
  expect_next_pass_copies(*s);
  finish(*s, "server restarted between passes");
}

// The server ends in the middle of a pass, killed or shut down in order. The
// rest of the select's answer may already sit in the service's socket
// buffer; its updates would all fail, so the pass stops at the first and
// keeps its watermark, and the pass after recovery copies every row.
TEST_F(Fault, ServerEndsInThePass) {
  struct Case {
    const char* name;
    int signal;
  };
  for (const Case c : {Case{"killed", SIGKILL}, Case{"shut down", SIGTERM}}) {
    SCOPED_TRACE(c.name);
    next_id_ = 1;
    next_hour_ = 1;
    expected_.clear();
    auto s = start_into_a_long_pass();
    ASSERT_TRUE(s.has_value()) << s.error();
    const pid_t server = signal_server(c.signal);
    ASSERT_GT(server, 0);
    const std::size_t marks_at_end = s->err().size();
    ASSERT_TRUE(wait_asleep(*s));
    for (const std::string& line : client_lines(s->err())) {
      EXPECT_TRUE(closed_connection_line(line) || line.find("Server shutdown") != std::string::npos)
          << line;
    }
    while (running(server)) let_run(*s, 100ms);
    fixture("restart");
    EXPECT_GT(untouched_day_rows(), 0) << "the pass had ended before the server";
    expect_no_stale_row(*s, c.name);
    expect_recovery(*s);
    std::cout << "[fault] server " << c.name << " after " << marks_at_end << " marks\n";
    finish(*s, c.name);
  }
}

TEST_F(Fault, ServerFrozenInThePass) {
  auto s = start_into_a_long_pass();
  ASSERT_TRUE(s.has_value()) << s.error();
  const pid_t server = signal_server(SIGSTOP);
  ASSERT_GT(server, 0);
  // 8 s is 800 s of the service's sped-up clock: it still waits, in the
  // pass, bounded only by its sockets' 600 s of real time.
  let_run(*s, 1s);
  const std::string frozen = s->err();
  let_run(*s, 8s);
  EXPECT_EQ(s->err(), frozen) << "marks while the server was frozen";
  EXPECT_TRUE(running(s->pid()));
  EXPECT_FALSE(asleep(s->pid())) << "the pass gave up on a frozen server";
  const auto sockets = sockets_of(s->pid());
  EXPECT_EQ(sockets.size(), 2U);
  for (const PeerSocket& socket : sockets) {
    EXPECT_EQ(socket.receive_bound, 600);
    EXPECT_EQ(socket.send_bound, 600);
  }
  ASSERT_EQ(kill(server, SIGCONT), 0);
  // The same pass goes on and finishes as if nothing had happened.
  EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
  expect_next_pass_copies(*s);
  std::cout << "[fault] frozen after " << frozen.size() << " marks\n";
  finish(*s, "server frozen in the pass");
}

TEST_F(Fault, ConnectionResetInThePass) {
  make_table(kManyPairs);
  gdtest::ResetRelay relay(gdtest::test_db().port);
  ASSERT_FALSE(relay.port().empty());
  // The whole answer of the select would sit in the service's socket
  // buffer long before a reset; held back, the service waits on the select
  // in mid-result, while its update connection is idle.
  relay.hold_first_after(std::size_t{64} * 1024);
  auto s = Service::start(options(relay.port()));
  ASSERT_TRUE(s.has_value()) << s.error();
  int select_fd = -1;
  ASSERT_TRUE(s->wait_for(
      [&](const std::string&, const std::string& err) {
        for (const PeerSocket& socket : sockets_of(s->pid())) {
          if (socket.local_port == relay.first_client_port()) select_fd = socket.fd;
        }
        return !err.empty() && select_fd >= 0 && reading(s->pid(), select_fd);
      },
      kLong))
      << s->err();
  const std::size_t marks_at_reset = s->err().size();
  relay.reset_all();
  EXPECT_EQ(relay.resets(), 2);
  ASSERT_TRUE(wait_asleep(*s));
  const auto lines = client_lines(s->err());
  ASSERT_EQ(lines.size(), 1U) << s->err();
  EXPECT_NE(lines[0].find("read: Connection reset by peer"), std::string::npos) << lines[0];
  EXPECT_GT(untouched_day_rows(), 0) << "the pass had ended before the reset";
  // The rows after the break are selected again, over new connections.
  expect_no_stale_row(*s, "connection reset");
  expect_recovery(*s);
  std::cout << "[fault] reset after " << marks_at_reset << " marks\n";
  finish(*s, "connection reset in the pass");
}

// A network namespace of the test's own, its loopback up, with one SYN
// retry: a connection attempt that gets no answer times out after about
// 3 s instead of the system's two minutes.
class NetNamespace {
 public:
  NetNamespace() : name_("gd_fault_" + std::to_string(getpid())) {
    const std::string n = "'" + name_ + "'";
    (void)run_shell("ip netns del " + n + " 2>/dev/null");
    auto [rc, out] =
        run_shell("ip netns add " + n + " && ip -n " + n + " link set lo up" +
                  " && ip netns exec " + n + " sysctl -qw net.ipv4.tcp_syn_retries=1 2>&1");
    ok_ = rc == 0;
    error_ = out;
  }
  ~NetNamespace() { (void)run_shell("ip netns del '" + name_ + "' 2>/dev/null"); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  std::string path() const { return "/run/netns/" + name_; }

 private:
  std::string name_;
  bool ok_ = false;
  std::string error_;
};

// The update connection breaks and the host stops answering connection
// attempts while the select's result is still being read. The first update
// that cannot get a connection ends the pass, after the connect time-outs
// of its own attempts, instead of every remaining row waiting for its own.
TEST_F(Fault, HostVanishesInThePass) {
  make_table(kManyPairs);
  NetNamespace ns;
  ASSERT_TRUE(ns.ok()) << ns.error();
  gdtest::ResetRelay relay(gdtest::test_db().port, ns.path());
  ASSERT_FALSE(relay.port().empty());
  relay.hold_first_after(std::size_t{64} * 1024);
  gdtest::ServiceOptions o = options(relay.port());
  o.netns = ns.path();
  auto s = Service::start(o);
  ASSERT_TRUE(s.has_value()) << s.error();
  int select_fd = -1;
  ASSERT_TRUE(s->wait_for(
      [&](const std::string&, const std::string& err) {
        for (const PeerSocket& socket : sockets_of(s->pid())) {
          if (socket.local_port == relay.first_client_port()) select_fd = socket.fd;
        }
        return !err.empty() && select_fd >= 0 && reading(s->pid(), select_fd);
      },
      kLong))
      << s->err();
  relay.stop_accepting();
  relay.reset_all_but_first();
  const std::size_t marks_before = s->err().size();
  const auto released = std::chrono::steady_clock::now();
  relay.release_first();
  ASSERT_TRUE(wait_asleep(*s)) << "the pass went on: " << s->err().substr(marks_before);
  const auto took = std::chrono::steady_clock::now() - released;
  // One more row, whose update found no connection; then nothing.
  const auto after = pieces(s->err().substr(marks_before));
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after[0], (Piece{false, "."})) << s->err().substr(marks_before);
  int timed_out = 0;
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].line) << "marks after the pass gave up: " << after[i].text;
    if (after[i].text.find("net.Error from Dial()': ") != std::string::npos &&
        after[i].text.find("timed out") != std::string::npos) {
      ++timed_out;
    }
  }
  EXPECT_EQ(timed_out, 2) << "the second and third attempt dial; the first found the reset";
  EXPECT_GT(untouched_day_rows(), 0) << "the pass had ended before the host vanished";
  relay.resume_accepting();
  expect_no_stale_row(*s, "host vanished");
  expect_recovery(*s);
  std::cout << "[fault] host vanished after " << marks_before << " marks; the pass ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms later\n";
  finish(*s, "host vanished in the pass");
}

TEST_F(Fault, MaxConnectionsReachedThenFreed) {
  make_table(kFewPairs);
  admin_sql("SET GLOBAL max_connections = 10");  // the least MariaDB takes
  const std::string other = "gd_fault_other";
  admin_sql("DROP USER IF EXISTS '" + other + "'@'%'; CREATE USER '" + other +
            "'@'%' IDENTIFIED BY 'other-pw'; GRANT SELECT ON " + db_ + ".* TO '" + other + "'@'%'");
  {
    mysql::Settings others;
    others.host = "127.0.0.1";
    others.port = gdtest::test_db().port;
    others.user = other;
    others.password = "other-pw";
    others.database = db_;
    mysql::Pool pool(others);
    // Each open result holds a connection of its own.
    std::vector<mysql::Rows> held;
    for (int i = 0; i < 50; ++i) {
      auto rows = pool.query("SELECT id FROM meterdatahour");
      if (!rows) {
        ASSERT_EQ(rows.error().server_code, 1040) << rows.error().message;
        break;
      }
      ASSERT_TRUE(rows->next());
      held.push_back(std::move(*rows));
    }
    ASSERT_FALSE(held.empty());
    auto s = Service::start(options(gdtest::test_db().port));
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE(wait_asleep(*s));
    let_run(*s, 7s);  // a few more passes, all turned away
    EXPECT_TRUE(running(s->pid()));
    EXPECT_EQ(s->err(), "") << "a full server is not reported";
    EXPECT_EQ(untouched_day_rows(), 2 * (kFewPairs + 1));
    std::cout << "[fault] other clients held " << held.size() << " connections\n";
    held.clear();
    pool = mysql::Pool(others);  // closes the idle ones

    EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
    expect_recovery(*s);
    EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
    finish(*s, "max_connections reached, then freed");
  }
}

TEST_F(Fault, WrongPasswordFixedAtTheServer) {
  make_table(kFewPairs, "not-the-configured-one");
  auto s = Service::start(options(gdtest::test_db().port));
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_TRUE(wait_asleep(*s));
  let_run(*s, 7s);  // a few more refused logins
  EXPECT_TRUE(running(s->pid()));
  EXPECT_EQ(s->err(), "") << "a refused login is not reported";
  EXPECT_EQ(untouched_day_rows(), 2 * (kFewPairs + 1));
  admin_sql(std::string("ALTER USER '") + kUser + "'@'%' IDENTIFIED BY '" + kPassword + "'");
  EXPECT_TRUE(eventually(*s, [&] { return untouched_day_rows() == 0; })) << s->err();
  expect_recovery(*s);
  EXPECT_TRUE(client_lines(s->err()).empty()) << s->err();
  finish(*s, "wrong password fixed at the server");
}

}  // namespace
