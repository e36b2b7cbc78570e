// What the suites that run the real binary through server faults share:
// watching the service's process and sockets from outside, taking its
// stderr apart, and a meterdatahour table whose every change is checked
// against a model of it.
//
// Passes are 300 s apart, so the unchanged binary runs under libfaketime
// (LD_PRELOAD) with its clock 100 times faster: the monotonic
// clock_nanosleep between passes then lasts 3 s.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "day_pass.h"
#include "service.h"
#include "stderr_capture.h"
#include "waits.h"

namespace gdtest {

// The fake clock starts at 01:00 UTC, so about 23 real minutes pass before
// its date changes; every service here is stopped long before.
inline const localdate::Date kDay{2026, 1, 1};
inline const localdate::Date kDayBefore{2025, 12, 31};
inline constexpr const char* kFakeTime = "FAKETIME=@2026-01-01 01:00:00 x100";
inline constexpr std::int64_t kNewMeter = 9999;  // last in the select's order
inline constexpr std::int64_t kUntouched = -1;   // day rows start with it

// The pause between passes on the fast clock.
inline constexpr std::chrono::milliseconds kFastPass{3000};
// For waits on conditions: far beyond what any of them takes.
inline constexpr std::chrono::seconds kLong{180};

// --- the service's process ---------------------------------------------

// Lets the service run for `d` while collecting its output.
void let_run(Service& s, std::chrono::milliseconds d);
// Stops the service while it sleeps between passes, so that nothing it
// does can meet what the test does meanwhile.
bool freeze_between_passes(Service& s);

struct PeerSocket {
  int fd = -1;  // the number in the service's table
  int local_port = 0;
  std::string peer;        // the server's IPv4 address, dotted
  long receive_bound = 0;  // SO_RCVTIMEO, SO_SNDTIMEO, in seconds
  long send_bound = 0;
};

// The TCP sockets of `pid`, looked at through copies of its descriptors.
std::vector<PeerSocket> sockets_of(pid_t pid);

// --- the table ------------------------------------------------------------

// One row of meterdatahour; the tables here hold no NULL.
struct Row {
  std::int64_t meter = 0, param = 0, year = 0, month = 0, day = 0, hour = 0, loginfo = 0, value = 0;
  bool operator==(const Row&) const = default;
  bool same_but_value(const Row& o) const {
    return meter == o.meter && param == o.param && year == o.year && month == o.month &&
           day == o.day && hour == o.hour && loginfo == o.loginfo;
  }
};
using Table = std::map<std::int64_t, Row>;

// A test database of its own, named after the case, filled by make_table;
// its admin statements go through gdtest::admin_sql.
class ServiceTable : public ::testing::Test {
 protected:
  // `label` prefixes the figures printed; `user` is the service's login.
  ServiceTable(std::string label, std::string user, std::string password);
  void SetUp() override;

  // `pairs` meters/parameters, each with one hourly row and two day rows
  // (two sources), rows the service must leave alone, and the pair of
  // kNewMeter whose hourly row has the largest id and comes last in the
  // select, so that a full pass leaves the watermark at the largest id.
  // The pairs' ids fall as the select goes on, so a watermark moved past a
  // row that was never copied hides it from every later pass.
  void make_table(int pairs);
  void make_table(int pairs, const std::string& password);
  void insert(const std::vector<std::pair<std::int64_t, Row>>& rows);
  // A new hourly row of kNewMeter, in an hour of its own, with the largest
  // id; gives its value.
  std::int64_t add_new_hourly_row();
  Table read_table();
  std::string new_meter_day_values();
  // Day rows of today still at kUntouched.
  int untouched_day_rows();
  // Today's day rows that do not hold the value of the last hourly row of
  // their pair: rows a fault has left wrong.
  int stale_day_rows();
  // Once the server is back: every day row right again. Says how long that
  // took, in passes of the fast clock.
  void expect_no_stale_row(Service& s, const char* scenario);
  // No row inserted or deleted, no hourly row changed, each changed day row
  // holds the value of an hourly row the service may accept for its pair
  // and date. Gives the number of day rows changed.
  int check_table();
  int check_table(const Table& now);

  // The service under the fast clock, logging in to `host`:`port`.
  ServiceOptions options(const std::string& port, const std::string& host = "127.0.0.1");

  // A new hourly row, added after the service's last pass (which left the
  // watermark at the largest id), is copied by the next pass, and once the
  // look-back has passed below it, it is the only row a pass selects: that
  // pass writes exactly its marks.
  void expect_next_pass_copies(Service& s);
  // Once the fault is over: a new row reaches the day rows in the end, and
  // the row after it by the next pass.
  void expect_recovery(Service& s);
  // The service still runs, changed only what it may, and never shows the
  // password; ends it.
  void finish(Service& s, const char* scenario);

  std::string label_;
  std::string user_;
  std::string password_;
  std::string db_;
  Table expected_;
  std::int64_t next_id_ = 1;
  std::int64_t next_hour_ = 1;
};

}  // namespace gdtest
