// Process, socket and table helpers behind service_faults.h.
#include "service_faults.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>

#include "db.h"
#include "meter_db.h"

namespace gdtest {
namespace {

using namespace std::chrono_literals;

}  // namespace

// The condition never holds, so the service's output cannot cut the wait short, and wait_for goes
// on collecting it meanwhile.
void let_run(Service& s, std::chrono::milliseconds d) {
  s.wait_for([](const std::string&, const std::string&) { return false; }, d);
}

// Gives true with the service left stopped, so the caller has to send SIGCONT. The stop can land
// just after the service woke, so its sleep is checked again once it has stopped; after 20 misses
// it gives up.
bool freeze_between_passes(Service& s) {
  for (int i = 0; i < 20; ++i) {
    if (!wait_asleep(s)) return false;
    s.signal(SIGSTOP);
    // SIGSTOP takes effect asynchronously: until the state reads 'T' the process may still run,
    // and the check below could pass too early.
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

// pidfd_getfd duplicates each descriptor into this process, so socket options and addresses can be
// read here, and closing the copy leaves the service's connection open. The result is empty when
// the process cannot be opened.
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
    // The links in /proc/<pid>/fd name what is open, "socket:[inode]" for a socket. An entry
    // closed since the listing fails to resolve and is skipped.
    if (link_ec || !target.string().starts_with("socket:")) continue;
    PeerSocket s;
    s.fd = std::atoi(entry.path().filename().c_str());
    const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, s.fd, 0));
    if (fd < 0) continue;
    timeval rcv{};
    timeval snd{};
    sockaddr_in local{};
    sockaddr_in peer{};
    // The calls below take `len` as the buffer's size and write back the size used, so it is set
    // again before each one.
    socklen_t len = sizeof rcv;
    (void)getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &rcv, &len);
    len = sizeof snd;
    (void)getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &snd, &len);
    len = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      s.local_port = ntohs(local.sin_port);
    }
    len = sizeof peer;
    std::array<char, INET_ADDRSTRLEN> text{};
    // A socket that is unconnected or not IPv4 is still listed, with an empty peer.
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET &&
        inet_ntop(AF_INET, &peer.sin_addr, text.data(), text.size()) != nullptr) {
      s.peer = text.data();
    }
    // Whole seconds only: a bound of 1.5 s reads as 1, and 0 means no timeout or one below a
    // second.
    s.receive_bound = rcv.tv_sec;
    s.send_bound = snd.tv_sec;
    found.push_back(s);
    close(fd);
  }
  close(pidfd);
  return found;
}

ServiceTable::ServiceTable(std::string label, std::string user, std::string password)
    : label_(std::move(label)), user_(std::move(user)), password_(std::move(password)) {}

void ServiceTable::SetUp() {
  db_ = "gd_" + label_ + "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  // A parameterized case's name holds a slash.
  for (char& c : db_) {
    // The cast matters: isalnum on a negative char is undefined. A case named "Cut/0" under label
    // "x" gives "gd_x_Cut_0".
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) c = '_';
  }
}

void ServiceTable::make_table(int pairs) { make_table(pairs, password_); }

// `password` goes only to the database login, while options() writes password_ to the settings, so
// passing a different one makes the two disagree.
void ServiceTable::make_table(int pairs, const std::string& password) {
  create_meter_db(db_, ColumnType::integer);
  create_grouper(user_, password, db_);
  std::vector<std::pair<std::int64_t, Row>> rows;
  const auto add = [&](std::int64_t meter, std::int64_t param, const localdate::Date& d,
                       std::int64_t hour, std::int64_t loginfo, std::int64_t value) {
    rows.push_back({next_id_++, Row{meter, param, d.year, d.month, d.day, hour, loginfo, value}});
  };
  // Counting down gives the first pairs the largest ids. With 120 pairs on a fresh fixture, i =
  // 119 is meter 3, parameter 20, value 1119 with id 1, and i = 0 is meter 1, parameter 1, value
  // 1000 with id 120.
  for (int i = pairs - 1; i >= 0; --i) add(1 + i / 50, 1 + i % 50, kDay, 1, 3, 1000 + i);
  for (int i = 0; i < pairs; ++i) {
    add(1 + i / 50, 1 + i % 50, kDay, 0, 3, kUntouched);
    add(1 + i / 50, 1 + i % 50, kDay, 0, 9, kUntouched);
  }
  // These values tell a wrong copy apart: check_table accepts 777 for no day row, as its loginfo
  // is 2, and 888 only for the day before.
  add(1, 1, kDay, 2, 2, 777);        // another source
  add(1, 1, kDayBefore, 1, 3, 888);  // another date
  add(1, 1, kDayBefore, 0, 3, kUntouched);
  add(kNewMeter, 1, kDay, 0, 3, kUntouched);
  add(kNewMeter, 1, kDay, 0, 9, kUntouched);
  // Must stay the last add, so that this row gets the largest id.
  add(kNewMeter, 1, kDay, next_hour_++, 3, 5000);
  insert(rows);
}

// Records each row in expected_ as well as in the database. Rows added any other way would be
// reported by check_table as inserted.
void ServiceTable::insert(const std::vector<std::pair<std::int64_t, Row>>& rows) {
  // In slices: the admin shell takes the statement as one argument.
  std::vector<MeterRow> slice;
  const auto flush = [&] {
    // With an exact multiple of 500 rows the final flush finds the slice empty; 1200 rows go as
    // 500, 500 and 200.
    if (!slice.empty()) insert_rows(db_, slice);
    slice.clear();
  };
  for (const auto& [id, r] : rows) {
    expected_[id] = r;
    const auto t = [](std::int64_t v) { return std::to_string(v); };
    // The value comes third here, before the parameter, unlike in Row.
    slice.push_back({t(id), t(r.meter), t(r.value), t(r.param), t(r.year), t(r.month), t(r.day),
                     t(r.hour), t(r.loginfo)});
    if (slice.size() == 500) flush();
  }
  flush();
}

// The value follows from the id, so each row's is distinct: id 301 carries 6301.
std::int64_t ServiceTable::add_new_hourly_row() {
  const std::int64_t value = 6000 + next_id_;
  insert(
      {{next_id_++, Row{kNewMeter, 1, kDay.year, kDay.month, kDay.day, next_hour_++, 3, value}}});
  return value;
}

Table ServiceTable::read_table() {
  Table t;
  std::istringstream in(admin_sql(
      "SELECT id, meter_id, parameter_id, year, month, day, hour, loginfo_id, value FROM " + db_ +
      ".meterdatahour ORDER BY id"));
  std::int64_t id = 0;
  Row r;
  // The extraction order must match the SELECT's columns; reading ends at the first token that is
  // not a number.
  while (in >> id >> r.meter >> r.param >> r.year >> r.month >> r.day >> r.hour >> r.loginfo >>
         r.value) {
    t[id] = r;
  }
  return t;
}

std::string ServiceTable::new_meter_day_values() {
  return day_values(db_, std::to_string(kNewMeter), "1", "year=2026 and month=1 and day=1");
}

int ServiceTable::untouched_day_rows() {
  // The year alone separates these rows from the day-before row, which is in 2025. The literal has
  // to follow kDay.
  return std::atoi(admin_sql("SELECT COUNT(*) FROM " + db_ +
                             ".meterdatahour WHERE hour = 0 AND year = 2026 AND value = " +
                             std::to_string(kUntouched))
                       .c_str());
}

// Qualified because the member's name hides the free function.
int ServiceTable::stale_day_rows() { return gdtest::stale_day_rows(db_, {2026, 1, 1}); }

void ServiceTable::expect_no_stale_row(Service& s, const char* scenario) {
  const auto from = std::chrono::steady_clock::now();
  const bool clean = eventually(s, [&] { return stale_day_rows() == 0; });
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - from);
  EXPECT_TRUE(clean) << stale_day_rows() << " day rows stale: " << s.err();
  std::cout << "[" << label_ << "] " << scenario << ": " << stale_day_rows()
            << " day rows stale after recovery, reached in " << took.count() << " ms (passes "
            << kFastPass.count() << " ms apart)\n";
}

int ServiceTable::check_table() { return check_table(read_table()); }

// Compares the table with expected_ in both directions. For pair (1, 1) on kDay, a day row going
// from -1 to 1000 is counted, one going to 777 fails. An older accepted value passes too;
// stale_day_rows() looks for those.
int ServiceTable::check_table(const Table& now) {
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
    // A pair without accepted hourly rows gets an empty set here, so any change to its day rows
    // fails.
    const auto& values = carried[{got.meter, got.param, got.year, got.month, got.day}];
    EXPECT_TRUE(values.contains(got.value)) << "day row " << id << " holds " << got.value
                                            << ", which no accepted hourly row of its pair carries";
  }
  // The size comparison alone would miss one row deleted and another inserted.
  for (const auto& [id, r] : now) {
    EXPECT_TRUE(expected_.contains(id)) << "row " << id << " was inserted";
  }
  return changed;
}

ServiceOptions ServiceTable::options(const std::string& port, const std::string& host) {
  ServiceOptions o;
  o.settings = settings_file(port, user_, password_, db_, host);
  o.env = {"TZ=UTC", std::string("LD_PRELOAD=") + GD_FAKETIME_LIB, kFakeTime};
  // The sanitizers' runtime objects to a library loaded before it.
  std::string asan = "verify_asan_link_order=0";
  // Options already set for the test run are kept, with this one appended.
  if (const char* given = std::getenv("ASAN_OPTIONS")) asan = std::string(given) + ":" + asan;
  o.env.push_back("ASAN_OPTIONS=" + asan);
  if (const char* given = std::getenv("UBSAN_OPTIONS")) {
    o.env.push_back(std::string("UBSAN_OPTIONS=") + given);
  }
  return o;
}

void ServiceTable::expect_next_pass_copies(Service& s) {
  ASSERT_TRUE(wait_asleep(s)) << s.err();
  // Taken before the new row is added: with next_id_ at 301 the mark is 300, and the new row, 301,
  // is the only one above it.
  const std::int64_t last_id = next_id_ - 1;
  const std::int64_t value = add_new_hourly_row();
  const std::size_t marks = delivered_rows(db_, select_text(kDay, last_id));
  ASSERT_GT(marks, 0U);
  // The select reaches a few passes below the watermark; once those passes
  // are over, one delivers just the new row.
  bool just_the_new_row = false;
  for (std::size_t pass = 0; pass <= group_days::kLookBackPasses && !just_the_new_row; ++pass) {
    const std::size_t before = s.err().size();
    // This wait ends as soon as enough bytes have come; waiting for sleep afterwards lets the pass
    // finish, so the exact comparison sees all it wrote. A pass that also copies older rows writes
    // more and the loop tries the next.
    ASSERT_TRUE(s.wait_for(
        [&](const std::string&, const std::string& err) { return err.size() >= before + marks; },
        kLong))
        << s.err().substr(before);
    ASSERT_TRUE(wait_asleep(s));
    just_the_new_row = s.err().substr(before) == std::string(marks, '.');
  }
  EXPECT_TRUE(just_the_new_row) << "no pass delivered just the new row: the watermark stayed below";
  // The pair has two day rows, loginfo 3 and 9, so the value is expected twice.
  const std::string v = std::to_string(value) + "\n";
  EXPECT_EQ(new_meter_day_values(), v + v);
}

// The first row may need several passes, hence the polling; only after it has arrived is the next
// one held to a single pass.
void ServiceTable::expect_recovery(Service& s) {
  const std::int64_t value = add_new_hourly_row();
  const std::string v = std::to_string(value) + "\n";
  EXPECT_TRUE(eventually(s, [&] { return new_meter_day_values() == v + v; }))
      << "not recovered: " << s.err();
  expect_next_pass_copies(s);
}

void ServiceTable::finish(Service& s, const char* scenario) {
  EXPECT_TRUE(running(s.pid())) << "the service ended";
  // Read while the service still runs, before the signal below ends it.
  const int changed = check_table();
  s.signal(SIGTERM);
  const ServiceResult r = s.finish(10s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.signal, SIGTERM);
  EXPECT_EQ(r.out, "") << "stdout, where the password must not show either";
  EXPECT_EQ(r.err.find(password_), std::string::npos) << "password on stderr";
  std::cout << "[" << label_ << "] " << scenario << ": " << marks_in(r.err) << " marks, " << changed
            << " day rows changed, client lines:\n";
  for (const std::string& line : client_lines(r.err)) std::cout << "    " << line;
}

}  // namespace gdtest
